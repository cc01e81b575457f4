/*
 * Converts text between wide (UTF-32) and UTF-8 forms through one strict decoder and one strict
 * encoder. Three result styles are layered on that codec: std::string/std::wstring values, new[]
 * copies from AllocCopy, and per-thread fixed buffers filled by StoreWide and StoreNarrow. Around
 * it sit printf-style formatting on vsnprintf/vswprintf, splitting through SplitAny (shared by the
 * narrow and wide forms), trimming, and case mapping through the C tables. The file also covers
 * URL decoding and splitting, IPv4 checks, key=value parsing, and MD5 hex digests through
 * Crypto++. A process-wide locale id is consulted before the environment.
 */
#include "foundation/TextHelpers.h"

#include <atomic>
#include "platform/text/TerminalText.h"
#include "platform/text/Utf8.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>

// Crypto++ places MD5 in its Weak namespace and only exposes it when this macro is defined before
// the header is included.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

namespace {

// The size of each static buffer, terminator included, so at most 4095 units of text fit.
constexpr size_t kStaticUnits = 4096;

// Every thread has its own copy, so one thread's call never overwrites another thread's result.
// Every converter also has its own buffer, so a Utf8ToWideStatic result survives a later
// AnsiToWideStatic call on the same thread.
thread_local wchar_t t_ansiToWide[kStaticUnits];
thread_local char t_wideToAnsi[kStaticUnits];
thread_local char t_wideToUtf8[kStaticUnits];
thread_local wchar_t t_utf8ToWide[kStaticUnits];

// Copies into a static buffer, cut to the 4095 units it can hold.
const wchar_t* StoreWide(wchar_t* buffer, const std::wstring& text) {
    size_t n = text.size() < kStaticUnits - 1 ? text.size() : kStaticUnits - 1;
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
    return buffer;
}

// As StoreWide, cutting before a UTF-8 continuation byte never splits a
// character.
const char* StoreNarrow(char* buffer, const std::string& text) {
    // The cut only happens past 4095 bytes. It then backs off while text[n] is a continuation
    // byte, so the copy ends before the lead byte of the split character. Example: a 3-byte
    // character at bytes 4094..4096 makes text[4095] a continuation, so n drops to 4094 and 4094
    // bytes are kept.
    size_t n = text.size();
    if (n > kStaticUnits - 1) {
        n = kStaticUnits - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

// One unit beyond the terminator, zeroed, as callers of the allocating
// converters have always been given.
template <class Char>
Char* AllocCopy(const std::basic_string<Char>& text) {
    // Two units beyond the text: the terminator plus one extra zero unit. Callers free the buffer
    // with delete[].
    Char* out = new Char[text.size() + 2];
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = Char(0);
    out[text.size() + 1] = Char(0);
    return out;
}

// Counts one piece more than the delimiter hits, whether or not empty pieces are stored. Example:
// "a,,b" on "," returns 3 and appends {"a","b"}, or {"a","","b"} with keepEmpty. A trailing
// delimiter in "a," returns 2 and adds "" only with keepEmpty.
template <class Char>
int SplitAny(std::basic_string_view<Char> text, std::basic_string_view<Char> delimiter,
             std::vector<std::basic_string<Char>>& pieces, bool keepEmpty) {
    if (text.empty() || delimiter.empty()) return 0;
    int count = 1;
    size_t start = 0;
    for (;;) {
        size_t hit = text.find(delimiter, start);
        size_t end = hit == std::basic_string_view<Char>::npos ? text.size() : hit;
        if (keepEmpty || end > start) pieces.emplace_back(text.substr(start, end - start));
        if (hit == std::basic_string_view<Char>::npos) break;
        ++count;
        // Resuming after the whole delimiter keeps occurrences from overlapping. With "aa" in
        // "aaa", only the first match counts.
        start = hit + delimiter.size();
    }
    return count;
}

wchar_t MapWide(wchar_t c, int (*map)(int)) {
    // The C tables are indexed by byte values; wider characters stay as they are.
    if (c < 0 || c > 255) return c;
    // The cast to unsigned char keeps the argument in the range the C functions accept.
    return static_cast<wchar_t>(map(static_cast<unsigned char>(c)));
}

}  // namespace

// ---- conversions ----------------------------------------------------------

bool DecodeUtf8(std::string_view in, std::wstring& out) {
    out.clear();
    // Every code point takes at least one byte, so the input size is an upper bound on the output
    // length.
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        size_t extra;
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // The lead byte needs `extra` more bytes after it. If fewer remain, the sequence is
        // truncated.
        if (in.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // These are the smallest code points each sequence length may encode, so overlong forms
        // are rejected. Example: C0 80 decodes to 0, which is below 0x80, so it fails. E2 82 AC
        // builds 0x2, then 0x82, then 0x20AC, which is accepted.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Surrogates and values past U+10FFFF are not Unicode scalar values, so they fail even
        // when well formed.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return true;
}

bool EncodeUtf8(std::wstring_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (wchar_t wc : in) {
        uint32_t c = static_cast<uint32_t>(wc);
        // A negative wchar_t converts to a value above 0x10FFFF, so it is rejected here as well.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        AppendUtf8(out, c);
    }
    return true;
}

wchar_t* Utf8ToWideAlloc(const char* text) {
    if (!text) return nullptr;
    std::wstring wide;
    // A decoding failure yields null rather than a partial copy.
    if (!DecodeUtf8(text, wide)) return nullptr;
    return AllocCopy(wide);
}

char* WideToUtf8Alloc(const wchar_t* text) {
    if (!text) return nullptr;
    std::string narrow;
    if (!EncodeUtf8(text, narrow)) return nullptr;
    return AllocCopy(narrow);
}

// The narrow code page is UTF-8 here, so the ANSI forms share the codec.
wchar_t* AnsiToWideAlloc(const char* text) { return Utf8ToWideAlloc(text); }
char* WideToAnsiAlloc(const wchar_t* text) { return WideToUtf8Alloc(text); }

std::string WideToUtf8String(std::wstring_view text) {
    std::string narrow;
    // Failure returns the same empty string as empty input, so callers cannot tell the two apart.
    if (!EncodeUtf8(text, narrow)) return {};
    return narrow;
}

std::string WideToUtf8String(const wchar_t* text) {
    return text ? WideToUtf8String(std::wstring_view(text)) : std::string();
}

std::string WideToAnsiString(std::wstring_view text) { return WideToUtf8String(text); }
std::string WideToAnsiString(const wchar_t* text) { return WideToUtf8String(text); }

std::wstring Utf8ToWideString(std::string_view text) {
    std::wstring wide;
    if (!DecodeUtf8(text, wide)) return {};
    return wide;
}

bool PathToWide(const std::string& path, const char* what, std::wstring* wide) {
    // DecodeUtf8 has already cleared *wide on entry. It may have partly filled it before failing,
    // hence the clear below.
    if (DecodeUtf8(path, *wide)) return true;
    wide->clear();
    platform::PrintTerminalLine(stderr, "%s %s not used: its name is not UTF-8", what, path.c_str());
    return false;
}

std::wstring Utf8ToWideString(const char* text) {
    return text ? Utf8ToWideString(std::string_view(text)) : std::wstring();
}

// The conversion runs into a temporary wstring, then is copied and cut into this thread's buffer.
// Null or invalid input leaves an empty string there.
const wchar_t* Utf8ToWideStatic(const char* text) { return StoreWide(t_utf8ToWide, Utf8ToWideString(text)); }

const wchar_t* AnsiToWideStatic(const char* text) { return StoreWide(t_ansiToWide, Utf8ToWideString(text)); }

const char* WideToAnsiStatic(const wchar_t* text) {
    return StoreNarrow(t_wideToAnsi, WideToUtf8String(text));
}

const char* WideToUtf8Static(const wchar_t* text) {
    return StoreNarrow(t_wideToUtf8, WideToUtf8String(text));
}

// ---- formatting -----------------------------------------------------------

namespace {

std::string VFormat(const char* format, va_list args) {
    if (!format) return {};
    va_list measure;
    va_copy(measure, args);
    // vsnprintf consumes the va_list it reads, so the measuring pass works on a copy and args
    // stays intact for the real write.
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A format error (negative) or an empty result both give an empty string.
    if (length <= 0) return {};
    // The buffer has room for the text plus its terminator, with one spare unit. The resize below
    // then drops everything after the text.
    std::string out(static_cast<size_t>(length) + 2, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(length));
    return out;
}

}  // namespace

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = VFormat(format, args);
    va_end(args);
    return out;
}

std::wstring FormatWString(const wchar_t* format, ...) {
    if (!format) return {};
    // vswprintf cannot measure; grow until the text fits.
    std::wstring out(256, L'\0');
    for (;;) {
        va_list args;
        va_start(args, format);
        errno = 0;
        // errno is reset first so that a stale EILSEQ from an earlier call is not mistaken for
        // this one's.
        int length = std::vswprintf(out.data(), out.size(), format, args);
        int error = errno;
        va_end(args);
        if (length >= 0) {
            out.resize(static_cast<size_t>(length));
            return out;
        }
        // -1 with EILSEQ is an argument that cannot be converted, which no
        // buffer size mends; otherwise the buffer was too small.
        if (error == EILSEQ || out.size() >= (1u << 20)) return {};
        out.resize(out.size() * 4);
    }
}

char* FormatAlloc(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    // An empty or failed format gives null rather than an allocation holding only zeros.
    if (text.empty()) return nullptr;
    return AllocCopy(text);
}

std::wstring IntToWString(int value) { return FormatWString(L"%d", value); }

wchar_t* FormatTime(const wchar_t* format, int64_t time, wchar_t* buffer, size_t length) {
    if (!buffer || length == 0) return buffer;
    // The time is a time_t in seconds. 0 is taken to mean the current time.
    time_t t = time != 0 ? static_cast<time_t>(time) : std::time(nullptr);
    struct tm local;
    // wcsftime returns 0 when the text does not fit in length units, and a failed localtime_r has
    // no fields to print. In both cases the buffer holds an empty string rather than partial text.
    if (!localtime_r(&t, &local) ||
        std::wcsftime(buffer, length, format ? format : L"%Y-%m-%d %H:%M:%S", &local) == 0)
        buffer[0] = L'\0';
    return buffer;
}

double DiffTime(int64_t a, int64_t b) {
    // The subtraction is done in double, so values of opposite sign far apart cannot overflow as
    // int64 subtraction could.
    double d = static_cast<double>(a) - static_cast<double>(b);
    return d < 0 ? -d : d;
}

wchar_t* FormatByteSize(int64_t count, wchar_t* buffer, size_t length) {
    if (!buffer || length == 0) return buffer;
    // The limits are exclusive: exactly 1024 prints "1024 B", and 1536 prints "1.50 K".
    if (count < 0)
        std::swprintf(buffer, length, L"%d B", 0);
    else if (count > 1073741824LL)
        std::swprintf(buffer, length, L"%.2f G", count / 1073741824.0);
    else if (count > 1048576LL)
        std::swprintf(buffer, length, L"%.2f M", count / 1048576.0);
    else if (count > 1024LL)
        std::swprintf(buffer, length, L"%.2f K", count / 1024.0);
    else
        std::swprintf(buffer, length, L"%d B", static_cast<int>(count));
    return buffer;
}

// ---- splitting, trimming, replacing ---------------------------------------

int SplitString(std::string_view text, std::string_view delimiter, std::vector<std::string>& pieces,
                bool keepEmpty) {
    return SplitAny(text, delimiter, pieces, keepEmpty);
}

int SplitWString(std::wstring_view text, std::wstring_view delimiter, std::vector<std::wstring>& pieces,
                 bool keepEmpty) {
    return SplitAny(text, delimiter, pieces, keepEmpty);
}

void TrimString(std::string& text, std::string_view set) {
    size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(set);
    // The tail is erased first so that `first` still indexes the same character for the leading
    // erase.
    text.erase(last + 1);
    text.erase(0, first);
}

std::string ReplaceAll(std::string& text, std::string_view what, std::string_view by) {
    if (what.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), by);
        // Skipping past the inserted text keeps a replacement that contains `what` from looping.
        // Replacing "a" by "aa" in "aa" gives "aaaa".
        pos += by.size();
    }
    return text;
}

// ---- case -----------------------------------------------------------------

std::string ToLowerString(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::wstring ToLowerWString(std::wstring_view text) {
    std::wstring out(text);
    // Each character goes through the byte-indexed C table. Characters above 255 are returned
    // unchanged.
    for (wchar_t& c : out) c = MapWide(c, ::tolower);
    return out;
}

std::wstring ToUpperWString(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = MapWide(c, ::toupper);
    return out;
}

bool ContainsNoCase(std::wstring_view needle, std::wstring_view haystack) {
    // Both strings are upper-cased under the same per-character mapping, then searched with a
    // plain find.
    return ToUpperWString(haystack).find(ToUpperWString(needle)) != std::wstring::npos;
}

int CompareText(const char* a, const char* b, bool ignoreCase) {
    if (!a) a = "";
    if (!b) b = "";
    // The result is inverted relative to strcmp: 1 means equal, so it cannot be used for ordering.
    return (ignoreCase ? strcasecmp(a, b) : std::strcmp(a, b)) == 0 ? 1 : 0;
}

// ---- URLs -----------------------------------------------------------------

namespace {

// Returns the value of one hexadecimal digit, or -1 for anything else.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && text.size() - i > 2) {
            int value = 0;
            for (size_t k = 1; k <= 2; ++k) {
                int digit = HexValue(text[i + k]);
                if (digit < 0) break;
                value = value * 16 + digit;
            }
            out.push_back(static_cast<char>(value));
            // Both characters after '%' are skipped even when the digit loop stopped early, so
            // "%G1" yields one zero byte and drops "G1".
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

int CrackUrl(const char* url, std::string& host, std::string& path, uint16_t& port, int& service) {
    host.clear();
    path.clear();
    port = 0;
    service = INET_SERVICE_UNK;
    if (!url) return 0;
    std::string text(url);
    // An input without a scheme is treated as http, so "example.com:81/x" gets service HTTP and
    // port 81.
    if (text.find("://") == std::string::npos) text.insert(0, "http://");
    size_t sep = text.find("://");
    std::string scheme = ToLowerString(std::string_view(text).substr(0, sep));
    std::string_view rest = std::string_view(text).substr(sep + 3);

    struct Scheme {
        const char* name;
        int service;
        uint16_t port;
    };
    static constexpr Scheme kSchemes[] = {
        {"ftp", INET_SERVICE_FTP, 21},   {"gopher", INET_SERVICE_GOPHER, 70},
        {"http", INET_SERVICE_HTTP, 80}, {"https", INET_SERVICE_HTTPS, 443},
        {"file", INET_SERVICE_FILE, 0},  {"mailto", INET_SERVICE_MAILTO, 0},
        {"news", INET_SERVICE_NEWS, 0},
    };
    int code = INET_SERVICE_UNK;
    uint16_t defaultPort = 0;
    for (const Scheme& s : kSchemes) {
        // A scheme outside the table keeps INET_SERVICE_UNK and a default port of 0. Parsing still
        // continues.
        if (scheme == s.name) {
            code = s.service;
            defaultPort = s.port;
        }
    }

    // The authority ends at the first '/', '?' or '#'. The tail from there becomes the path, query
    // and fragment.
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    // User info is dropped up to the last '@' in the authority, so "u:p@h:8" leaves "h:8".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view hostPart = authority;
    std::string_view portPart;
    // A bracketed host, as in IPv6, keeps the colons inside the brackets. Only a ':' right after
    // ']' introduces a port. Example: "[::1]:8080" gives host "::1" and port 8080, while "[::1]x"
    // fails.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return 0;
        hostPart = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return 0;
            portPart = after.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        hostPart = authority.substr(0, colon);
        portPart = authority.substr(colon + 1);
    }
    if (hostPart.empty() && code != INET_SERVICE_FILE) return 0;

    uint16_t value = defaultPort;
    if (!portPart.empty()) {
        unsigned long n = 0;
        for (char c : portPart) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + static_cast<unsigned long>(c - '0');
            // The range check runs after every digit, so very long digit strings cannot overflow
            // n.
            if (n > 65535) return 0;
        }
        value = static_cast<uint16_t>(n);
    }

    // Browser-mode canonicalisation: unsafe bytes in the path are escaped;
    // "?", "#" and existing escapes stay as they are.
    std::string escaped;
    for (char c : tail) {
        unsigned char u = static_cast<unsigned char>(c);
        // Control bytes, space, DEL and all non-ASCII bytes become %XX in upper-case hex. Example:
        // "/a b" becomes "/a%20b".
        if (u <= 0x20 || u >= 0x7F) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", u);
            escaped += buf;
        } else {
            escaped.push_back(c);
        }
    }
    // The outputs are assigned only here, so every early return leaves the cleared values set at
    // the top.
    host.assign(hostPart);
    path = std::move(escaped);
    port = value;
    service = code;
    return 1;
}

// ---- addresses ------------------------------------------------------------

bool IsIPv4Address(const wchar_t* text) {
    if (!text || !*text) return false;
    std::vector<std::wstring> pieces;
    // Empty pieces are dropped, so consecutive dots do not add pieces to the count of four.
    SplitWString(text, L".", pieces, false);
    if (pieces.size() != 4) return false;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // wcstol reads the leading decimal digits and ignores the rest, so "12x" counts as 12.
        long value = std::wcstol(pieces[i].c_str(), nullptr, 10);
        if (value < 0 || value > 255) return false;
        if (i == 0 && value == 0) return false;
    }
    return true;
}

bool IsIPv4AddressA(const char* text) {
    if (!text || !*text) return false;
    // A failed conversion gives an empty string, which is rejected here.
    std::wstring wide = Utf8ToWideString(text);
    return !wide.empty() && IsIPv4Address(wide.c_str());
}

uint32_t PrefixToNetmask(int prefix) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so prefixes of 0 or less and 32
    // or more are handled without a shift. Example: 24 shifts by 8, giving 0xFFFFFF00, then
    // converts to network order.
    if (prefix <= 0) return 0;
    if (prefix >= 32) return htonl(0xFFFFFFFFu);
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

// ---- key=value lists ------------------------------------------------------

int ParseKeyValues(std::string_view text, std::string_view itemDelimiter, std::string_view kvDelimiter,
                   std::vector<CKeyValuesA>& pairs) {
    std::vector<std::string> items;
    // Empty items are kept while splitting but carry no delimiter, so they add no pair.
    if (SplitString(text, itemDelimiter, items, true) == 0) return 0;
    for (const std::string& item : items) {
        if (kvDelimiter.empty()) continue;
        size_t at = item.find(kvDelimiter);
        if (at == std::string::npos) continue;
        pairs.emplace_back(item.substr(0, at), item.substr(at + kvDelimiter.size()));
    }
    // Pairs are appended, so the returned size includes any entries the vector already held.
    return static_cast<int>(pairs.size());
}

// ---- digests --------------------------------------------------------------

char* DigestToHex(const unsigned char* digest, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // The high nibble is written first, so a byte 0xAB becomes "ab".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    out[32] = '\0';
    return out;
}

std::string Md5Hex(const void* data, size_t length) {
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5().CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), length);
    char hex[33];
    // The std::string is built from hex before hex goes out of scope.
    return DigestToHex(digest, hex);
}

char* Md5HexOf82Bytes(const void* block, char* out) {
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5().CalculateDigest(digest, static_cast<const CryptoPP::byte*>(block), 82);
    return DigestToHex(digest, out);
}

// ---- locale ---------------------------------------------------------------

namespace {
// One value for the whole process; it is not per thread. It is atomic so that setter and readers
// may run on different threads.
std::atomic<uint32_t> g_threadLocale{0};
}  // namespace

void SetThreadLocale(uint32_t lcid) { g_threadLocale.store(lcid); }

uint32_t GetThreadLocale() { return g_threadLocale.load(); }

bool IsChineseLocale() {
    uint32_t lcid = g_threadLocale.load();
    if (lcid != 0 && lcid != LOCALE_USER_DEFAULT) return lcid == 2052;
    const char* value = nullptr;
    // The first non-empty variable wins, in this precedence order, and later ones are not
    // consulted.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    // Only the first five characters are compared, so "zh_CN.UTF-8" matches while "zh_TW" and "zh"
    // do not.
    return value && std::strncmp(value, "zh_CN", 5) == 0;
}
