// The message-box sink of the user interface: a QMessageBox on the UI
// thread, and its text on stderr ("box: TEXT", platform/text/MessageLines.h) as
// it is asked for, so that a start nobody watches can be followed. A
// worker's box is a question handed to the UI thread (uilayer::AskOnUiThread)
// and the worker waits for the answer; it never touches a widget itself.
// The UI thread, while it shows the box, keeps running other events.
//
// The box runs in a modal loop of the layer's stack, so a quit
// (PostQuitMessage) ends it as it ends a dialog. A box closed without a
// button (its close button, a quit, a UI-thread wait that answers for the
// person, its owner window going) answers DismissedMessageBoxAnswer.
#pragma once

#include "platform/desktop/MessageBoxSink.h"

class CQtMessageBoxSink : public platform::IMessageBoxSink {
public:
    int Show(const std::wstring& text, const std::wstring& caption, uint32_t type) override;
    // The box itself, on the UI thread (nothing printed).
    static int ShowOnUiThread(const std::wstring& text, const std::wstring& caption, uint32_t type);
};
