/*
 * Turns the process's argument list into options for the subclass's ParseParam. The Parse that
 * takes no arguments reads /proc/self/cmdline, splits it on NUL bytes into wide strings and hands
 * the list to the second Parse. That one skips the program name and takes each argument of three
 * or more characters that starts with "-". It strips that dash, lower-cases A-Z and counts each
 * option the handler accepts.
 */
#include "foundation/CommandLineParser.h"

#include <fstream>
#include <iterator>

#include "foundation/TextHelpers.h"

int CCommandLineParser::Parse() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) return 0;
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::wstring> arguments;
    size_t start = 0;
    while (start < raw.size()) {
        // The file ends in a NUL, so the loop stops at the end with no empty last argument:
        // "prog\0-x\0" gives "prog" and "-x".
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        // An argument that is not UTF-8 cannot be an option we know; keep its
        // place so the count stays right.
        arguments.push_back(Utf8ToWideString(std::string_view(raw).substr(start, end - start)));
        start = end + 1;
    }
    return Parse(arguments);
}

int CCommandLineParser::Parse(const std::vector<std::wstring>& arguments) {
    // Set even when there are too few arguments to parse.
    m_argumentCount = static_cast<int>(arguments.size());
    if (arguments.size() < 2) return 0;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        // "-" and two-character arguments such as "-v" are never options.
        if (argument.size() <= 2 || argument[0] != L'-') continue;
        std::wstring option = argument.substr(1);
        for (wchar_t& c : option)
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        // m_handled is never reset, so both the count and the return value include options handled
        // by earlier calls on the same object.
        if (ParseParam(option)) ++m_handled;
    }
    return m_handled > 0 ? 1 : 0;
}
