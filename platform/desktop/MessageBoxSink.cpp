/*
 * Sends each box to one process-wide sink, or without one prints it to stderr and answers with the
 * box's first button; the two answer helpers map a type's button group to a pressed button.
 */
#include "platform/desktop/MessageBoxSink.h"
#include "platform/text/MessageLines.h"

#include <atomic>

namespace platform {

namespace {

// Null means the default sink; the pointer is not owned, so the installer keeps the sink alive.
std::atomic<IMessageBoxSink*> g_sink{nullptr};

}  // namespace

IMessageBoxSink* SetMessageBoxSink(IMessageBoxSink* sink) { return g_sink.exchange(sink); }

int DefaultMessageBoxAnswer(uint32_t type) {
    // Only the low four bits choose the answer, so icon bits are ignored: MB_YESNO |
    // MB_ICONQUESTION is 0x24, and 0x24 & 0xF is 0x4, which gives IDYES.
    switch (type & 0xF) {
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO:
            return IDYES;
        case MB_RETRYCANCEL:
            return IDRETRY;
        default:
            return IDOK;
    }
}

int DismissedMessageBoxAnswer(uint32_t type) {
    switch (type & 0xF) {
        case MB_OKCANCEL:
        case MB_YESNOCANCEL:
        case MB_RETRYCANCEL:
            return IDCANCEL;
        case MB_YESNO:
            return IDNO;
        default:
            // MB_OK and MB_ABORTRETRYIGNORE reach here, giving IDOK and IDABORT.
            return DefaultMessageBoxAnswer(type);
    }
}

int ShowPlatformMessageBox(const std::wstring& text, const std::wstring& caption, uint32_t type) {
    // The pointer is loaded once, so a swap on another thread cannot change which sink this call
    // uses.
    if (IMessageBoxSink* sink = g_sink.load()) return sink->Show(text, caption, type);
    PrintMessageLine(stderr, MessageLine::kBox, text);
    return DefaultMessageBoxAnswer(type);
}

int RecordingMessageBoxSink::Show(const std::wstring& text, const std::wstring& caption, uint32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back({text, caption, type});
    // An answer_ of 0 means the box's own first button.
    return answer_ ? answer_ : DefaultMessageBoxAnswer(type);
}

std::vector<RecordingMessageBoxSink::Box> RecordingMessageBoxSink::Boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
}

void RecordingMessageBoxSink::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.clear();
}

}  // namespace platform
