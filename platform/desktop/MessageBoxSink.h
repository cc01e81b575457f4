// Where message boxes go.
//
// Every subsystem shows its failures through one process-wide sink. Without a
// desktop (tools, tests, the relay driver) the default sink writes the box to
// stderr ("box: TEXT", platform/text/MessageLines.h) and answers as if its first
// button was pressed; the user interface
// installs a sink that shows a real dialog; tests install a
// RecordingMessageBoxSink and look at what was shown.
//
// The sink pointer may be swapped from any thread; the caller of
// SetMessageBoxSink keeps the sink alive until it has been replaced again.
// ShowPlatformMessageBox may be called from any thread and blocks until the
// sink returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Type flags (the low bits choose the buttons, the next ones the icon).
constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_OKCANCEL = 0x1;
constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
constexpr uint32_t MB_YESNOCANCEL = 0x3;
constexpr uint32_t MB_YESNO = 0x4;
constexpr uint32_t MB_RETRYCANCEL = 0x5;
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;

// Pressed buttons.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

class IMessageBoxSink {
public:
    virtual ~IMessageBoxSink() = default;
    // Shows the box and returns the pressed button (IDOK ...).
    virtual int Show(const std::wstring& text, const std::wstring& caption, uint32_t type) = 0;
};

// Installs a sink (null restores the default) and returns the previous one
// (null when the default was active).
IMessageBoxSink* SetMessageBoxSink(IMessageBoxSink* sink);

// Shows a box through the current sink.
int ShowPlatformMessageBox(const std::wstring& text, const std::wstring& caption, uint32_t type);

// The button that a box of this type answers with when nobody can press one:
// its first button (IDOK, IDABORT, IDYES or IDRETRY).
int DefaultMessageBoxAnswer(uint32_t type);

// The answer of a box of this type that is closed without a button (its
// window's close button, or a program that ends while it shows): Cancel
// where the box has it, else No, else its first button (IDOK, IDABORT).
int DismissedMessageBoxAnswer(uint32_t type);

// A sink for tests: records every box and answers with a fixed button
// (default: the box's first button). Thread-safe.
class RecordingMessageBoxSink : public IMessageBoxSink {
public:
    struct Box {
        std::wstring text;
        std::wstring caption;
        uint32_t type;
    };

    // answer 0 means "the box's first button".
    explicit RecordingMessageBoxSink(int answer = 0) : answer_(answer) {}

    int Show(const std::wstring& text, const std::wstring& caption, uint32_t type) override;

    std::vector<Box> Boxes() const;
    void Clear();

private:
    int answer_;
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;  // guarded by mutex_
};

// Installs a sink for the life of the object and restores the previous one.
class ScopedMessageBoxSink {
public:
    explicit ScopedMessageBoxSink(IMessageBoxSink* sink) : previous_(SetMessageBoxSink(sink)) {}
    ~ScopedMessageBoxSink() { SetMessageBoxSink(previous_); }
    ScopedMessageBoxSink(const ScopedMessageBoxSink&) = delete;
    ScopedMessageBoxSink& operator=(const ScopedMessageBoxSink&) = delete;

private:
    IMessageBoxSink* previous_;
};

}  // namespace platform
