/*
 * Routes message boxes to a replaceable process-wide sink. When no sink is installed, it prints
 * them to stderr and answers the way a user pressing the first button would. SetMessageBoxSink
 * swaps the atomic pointer g_sink, and ShowPlatformMessageBox reads it once per call.
 * RecordingMessageBoxSink keeps each box under a mutex so callers can inspect or clear them later.
 */
#include "platform/MessageBoxSink.h"
#include "platform/Utf8.h"

#include <atomic>
#include <cstdio>

namespace platform {

namespace {

// Not owned here. SetMessageBoxSink hands back the previous pointer so the caller can restore it,
// and an installed sink must outlive its use.
std::atomic<IMessageBoxSink*> g_sink{nullptr};

// Narrow for stderr without depending on the foundation's converters: code
// points outside ASCII are written as UTF-8 by hand.
std::string ToUtf8(const std::wstring& w) {
    std::string out;
    for (wchar_t wc : w) {
        uint32_t c = static_cast<uint32_t>(wc);
        // Values at or above 0x110000 are not code points, so each becomes a single '?'.
        if (c < 0x110000) {
            AppendUtf8(out, c);
        } else {
            out += '?';
        }
    }
    return out;
}

}  // namespace

IMessageBoxSink* SetMessageBoxSink(IMessageBoxSink* sink) { return g_sink.exchange(sink); }

int DefaultMessageBoxAnswer(uint32_t type) {
    // Only the low four bits, which hold the button set, choose the answer. For example, MB_YESNO
    // | MB_ICONWARNING masks to MB_YESNO and yields IDYES.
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

int ShowPlatformMessageBox(const std::wstring& text, const std::wstring& caption, uint32_t type) {
    // Loaded once, so a sink swapped mid-call still gets or misses the whole box.
    if (IMessageBoxSink* sink = g_sink.load()) return sink->Show(text, caption, type);
    std::fprintf(stderr, "[%s] %s\n", ToUtf8(caption).c_str(), ToUtf8(text).c_str());
    return DefaultMessageBoxAnswer(type);
}

int RecordingMessageBoxSink::Show(const std::wstring& text, const std::wstring& caption, uint32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back({text, caption, type});
    // An answer_ of zero means none was set, and the button-set default is used instead.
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
