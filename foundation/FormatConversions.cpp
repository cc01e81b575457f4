#include "foundation/FormatConversions.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// More than any message of ours takes; a text beyond it is not read.
constexpr int kMaxArgument = 64;

struct Conversions {
    // The type each argument is read as ("d", "ld", "s", "f", ...), by
    // argument number from 0; empty for one no conversion reads.
    std::vector<std::string> arguments;
    bool readable = true;
    bool takesArguments = false;  // even through a conversion not read
    bool writes = false;          // %n
    bool positional = false, sequential = false;
    // Every conversion that reads or may read an argument, as written
    // ("%s", "%1$d", "%1M"), in the order of the text.
    std::vector<std::string> written;
};

// A decimal number of one digit or more; false past int's range (printf
// fails on such a width itself).
bool ReadNumber(const char*& p, int* value) {
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((v = v * 10 + (*p - '0')) > 0x7fffffff) return false;
    *value = static_cast<int>(v);
    return true;
}

// Records that argument `number` (from 1) is read as `type`; a second
// conversion of the same argument must read it alike.
void Take(Conversions& c, int number, const std::string& type) {
    c.takesArguments = true;
    if (number < 1 || number > kMaxArgument) {
        c.readable = false;
        return;
    }
    if (c.arguments.size() < static_cast<size_t>(number)) c.arguments.resize(number);
    std::string& slot = c.arguments[number - 1];
    if (!slot.empty() && slot != type) c.readable = false;
    slot = type;
}

// "*" or "*m$" of a width or precision: an int argument.
bool ReadStar(const char*& p, Conversions& c, bool positional) {
    ++p;
    if (!positional) {
        c.sequential = true;
        Take(c, static_cast<int>(c.arguments.size()) + 1, "d");
        return true;
    }
    int number = 0;
    if (!ReadNumber(p, &number) || *p != '$') return false;
    ++p;
    Take(c, number, "d");
    return true;
}

// The argument type a conversion of glibc's reads, by class: "%C" is "%lc"
// and "%S" is "%ls"; "-" for "%m", which reads errno, not an argument;
// empty for a character that is no conversion of glibc's.
const char* TypeClass(char conversion) {
    static const struct {
        const char* conversions;
        const char* type;
    } kClasses[] = {{"di", "d"}, {"ouxXbB", "u"}, {"fFeEgGaA", "f"}, {"c", "c"}, {"s", "s"},
                    {"C", "lc"}, {"S", "ls"},     {"p", "p"},        {"n", "n"}, {"m", "-"}};
    if (conversion == '\0') return "";
    for (const auto& c : kClasses)
        if (std::strchr(c.conversions, conversion)) return c.type;
    return "";
}

// A letter glibc does not know may be a conversion of a later glibc's, or
// one a library registered: it is taken to read an argument. Anything else
// after a '%' (Qt's "%1 ", a trailing '%') reads none.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One conversion, p just past its '%'; false when it cannot be read. p ends
// past what was read, never past the text's end.
bool ReadConversionBody(const char*& p, Conversions& c) {
    int argument = 0;
    const char* q = p;
    bool positional = ReadNumber(q, &argument) && *q == '$';
    if (positional) {
        p = q + 1;
        c.positional = true;
        c.takesArguments = true;
    }
    while (*p && std::strchr("-+ #0'I", *p)) ++p;
    int number = 0;
    if (*p == '*') {
        if (!ReadStar(p, c, positional)) return false;
    } else if (*p >= '0' && *p <= '9' && !ReadNumber(p, &number)) {
        return false;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            if (!ReadStar(p, c, positional)) return false;
        } else if (*p >= '0' && *p <= '9' && !ReadNumber(p, &number)) {
            return false;
        }
    }
    // glibc's own spellings: "q" is "ll", "Z" is "z".
    static const struct {
        const char* modifier;
        const char* length;
    } kLengths[] = {{"hh", "hh"}, {"ll", "ll"}, {"h", "h"}, {"l", "l"}, {"q", "ll"},
                    {"j", "j"},   {"z", "z"},   {"Z", "z"}, {"t", "t"}, {"L", "L"}};
    std::string length;
    for (const auto& l : kLengths)
        if (std::strncmp(p, l.modifier, std::strlen(l.modifier)) == 0) {
            length = l.length;
            p += std::strlen(l.modifier);
            break;
        }
    if (*p == '\0') return false;
    // An unknown conversion character is left to be read again: a '%' there
    // starts the next conversion.
    std::string type = TypeClass(*p);
    if (type.empty()) {
        if (IsLetter(*p)) c.takesArguments = true;
        return false;
    }
    ++p;
    if (type == "-") return true;
    if (type == "n") c.writes = true;
    if (positional) {
        Take(c, argument, length + type);
    } else {
        c.sequential = true;
        Take(c, static_cast<int>(c.arguments.size()) + 1, length + type);
    }
    return true;
}

// ReadConversionBody, keeping the conversion's text when it reads or may
// read an argument (an unknown letter ends its text).
bool ReadConversion(const char*& p, Conversions& c) {
    const char* start = p - 1;
    bool takenBefore = c.takesArguments;
    c.takesArguments = false;
    bool read = ReadConversionBody(p, c);
    if (c.takesArguments) c.written.emplace_back(start, !read && IsLetter(*p) ? p + 1 : p);
    c.takesArguments = c.takesArguments || takenBefore;
    return read;
}

Conversions Read(const char* text) {
    Conversions c;
    for (const char* p = text; *p;) {
        if (*p++ != '%') continue;
        if (*p == '%') {
            ++p;
            continue;
        }
        if (!ReadConversion(p, c)) c.readable = false;
    }
    // printf takes numbered arguments or sequential ones, never both, and
    // cannot know the type of a numbered argument no conversion reads.
    if (c.positional && c.sequential) c.readable = false;
    for (const std::string& type : c.arguments)
        if (type.empty()) c.readable = false;
    return c;
}

}  // namespace

bool TranslationFitsFormat(const char* msgid, const char* translation) {
    Conversions original = Read(msgid), translated = Read(translation);
    if (translated.writes) return false;
    if (!original.readable) {
        // Whatever the caller does with such a message id, it does with its
        // conversions as they stand there: the translation may use those
        // (each at most as often), never one of its own.
        std::vector<std::string> left = original.written;
        for (const std::string& conversion : translated.written) {
            auto found = std::find(left.begin(), left.end(), conversion);
            if (found == left.end()) return false;
            left.erase(found);
        }
        return true;
    }
    return translated.readable && translated.arguments == original.arguments;
}
