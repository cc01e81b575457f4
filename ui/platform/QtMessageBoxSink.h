// The message-box sink of the user interface: a QMessageBox on the UI
// thread. A worker's box is handed to the UI thread (blocking queued call)
// and the worker waits for the answer; it never touches a widget itself.
// The UI thread, while it shows the box, keeps running other events.
#pragma once

#include "platform/MessageBoxSink.h"

class CQtMessageBoxSink : public platform::IMessageBoxSink {
public:
    int Show(const std::wstring& text, const std::wstring& caption, uint32_t type) override;
    // The box itself, on the UI thread.
    static int ShowOnUiThread(const std::wstring& text, const std::wstring& caption, uint32_t type);
};
