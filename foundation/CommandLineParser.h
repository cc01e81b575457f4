// CCommandLineParser: picks the options out of the process's arguments and
// hands each to a handler that the application's parser supplies.
//
// An option is an argument after the program name that is longer than two
// characters and starts with "-"; the handler gets it without that first
// "-", with A-Z lower-cased ("--HideWindow" arrives as "-hidewindow").
// The continue flag tells start-up to stop after options that finish the
// program. Not thread-safe; used on the start-up thread.
#pragma once

#include <string>
#include <vector>

class CCommandLineParser {
public:
    CCommandLineParser() = default;
    virtual ~CCommandLineParser() = default;

    // Non-zero when the subclass handled the option.
    virtual int ParseParam(const std::wstring& option) = 0;

    // Parses the process's own arguments (/proc/self/cmdline). Returns 1 when
    // at least one option was handled; 0 when none was, when there is no
    // argument besides the program name, or when the arguments cannot be read.
    int Parse();
    // The same over given arguments, the program name first.
    int Parse(const std::vector<std::wstring>& arguments);

    int ShouldContinue() const { return m_continue; }
    void SetContinue(int value) { m_continue = value; }
    int HandledCount() const { return m_handled; }
    int ArgumentCount() const { return m_argumentCount; }

private:
    int m_continue = 1;
    int m_handled = 0;
    int m_argumentCount = 0;
};
