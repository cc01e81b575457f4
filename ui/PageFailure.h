// What the page area says when the service's page cannot be shown (no
// network, a refused or timed-out connection, an error status): that the
// page could not be loaded, its address and why, as a browser's own error
// page would, instead of an empty panel. The address and the reason come
// from outside (the deployment, the transfer, the server), so they only
// ever reach the view as plain text: no markup of theirs is interpreted,
// control characters are replaced and overlong texts are cut.
#pragma once

#include <string>

#include "ui/platform/WinTypes.h"

class QTextDocument;

struct PageFailureText {
    std::wstring heading;
    std::wstring address;  // labelled: "Address: ..."
    std::wstring reason;   // labelled: "Reason: ..."
};

struct PageFailureColours {
    COLORREF background;
    COLORREF heading;
    COLORREF text;
};

// Why a fetch brought no page: the transfer's own error text when it did
// not complete, the status when the server answered with another one than
// 200. Empty when there is nothing to say (the caller then says that the
// connection failed).
std::string PageFailureReason(bool transferred, long status, const std::string& transferError);

// The reason when the page did not come in before the page's fallback timer.
std::string PageTimeoutReason(unsigned seconds);

// The translated, labelled lines for an address and a reason (UTF-8, both
// from outside). An empty reason becomes "The connection failed.".
PageFailureText DescribePageFailure(const std::string& address, const std::string& reason);

// The skin's colours for the failure: the dialog background, the active
// button text for the heading and the normal button text for the rest.
PageFailureColours SkinPageFailureColours();

// Replaces the document's content with the lines, inserted as text only.
void WritePageFailure(QTextDocument* document, const PageFailureText& text,
                      const PageFailureColours& colours);
