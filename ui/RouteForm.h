// The logic behind the additional-routes dialog: the checks of Add, the
// name resolution that runs on the job runner, and the store that runs on
// the UI thread afterwards. Texts returned are translated.
#pragma once

#include <string>

// "Direct", "Proxify" or "N/A".
std::wstring RouteActionText(int action);

// The checks of Add in order; empty when the text (trimmed into `pending`)
// may be resolved.
std::string CheckRouteInput(const std::wstring& text, int actionRow, std::string& pending);

struct RouteResolution {
    std::string address;  // dotted IPv4; empty on failure
    std::string message;  // why it failed
};
// An IP literal as it stands; a name through the host cache. A name that
// resolves to a loopback address is refused like a typed one. Any thread.
RouteResolution ResolveRouteEntry(const std::string& pending);

// Adds and saves unless the address is already there ("This route already
// exists"). UI thread.
std::string CommitRouteEntry(const std::string& address, int action);
