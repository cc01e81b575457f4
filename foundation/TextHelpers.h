// Text and encoding helpers shared by every subsystem.
//
// Three text forms: wide text (std::wstring / wchar_t, UTF-32 here) for paths
// and window texts, UTF-8 narrow text for messages, network and file data,
// and "ANSI", the system's narrow code page, which on this platform is UTF-8
// as well. Converters fail (null, empty string or empty buffer) on input
// that is not valid in its encoding; nothing is reported.
//
// Static converters return a pointer into a buffer of 4096 units owned by the
// calling thread: it holds at most 4095 units (longer results are cut at a
// character boundary), and stays valid until the same thread calls the same
// converter again. Copy the result before that.
//
// Alloc converters return new[] buffers (the text, its terminating zero and
// one more zero unit) that the caller frees with delete[]; null for null
// input or a failed conversion.
//
// Case helpers map only through the C library's single-byte tables of the
// current C locale; wide characters above 255 are left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- conversions ----------------------------------------------------------

wchar_t* AnsiToWideAlloc(const char* text);
char* WideToAnsiAlloc(const wchar_t* text);
std::string WideToAnsiString(const wchar_t* text);
std::string WideToAnsiString(std::wstring_view text);
const wchar_t* AnsiToWideStatic(const char* text);  // zeroed before each call
const char* WideToAnsiStatic(const wchar_t* text);  // empty for null input
const char* WideToUtf8Static(const wchar_t* text);  // text must not be null
char* WideToUtf8Alloc(const wchar_t* text);
std::string WideToUtf8String(const wchar_t* text);  // empty for null or failure
std::string WideToUtf8String(std::wstring_view text);
const wchar_t* Utf8ToWideStatic(const char* text);  // zeroed before each call
wchar_t* Utf8ToWideAlloc(const char* text);
std::wstring Utf8ToWideString(const char* text);  // empty for null or failure
std::wstring Utf8ToWideString(std::string_view text);

// A native path as wide text for the callers that take one. False, with a
// line on stderr naming it as `what`, when its bytes are not UTF-8: the
// caller then does without it, never with the empty text, which "/name"
// would turn into an entry of the root folder.
bool PathToWide(const std::string& path, const char* what, std::wstring* wide);

// Strict codecs under the converters: false on invalid input (overlong forms,
// surrogates, code points above U+10FFFF, truncated sequences).
bool DecodeUtf8(std::string_view in, std::wstring& out);
bool EncodeUtf8(std::wstring_view in, std::string& out);

// ---- formatting -----------------------------------------------------------

// printf-style. In the wide form "%s" takes a narrow char* and "%ls" a wide
// string (the C library's rules); a narrow "%s" argument is converted with
// the current C locale, so under the "C" locale only ASCII converts and any
// other byte makes the whole result empty. Prefer "%ls" with wide text.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring FormatWString(const wchar_t* format, ...);
// new[] buffer with the formatted text; null when it would be empty.
char* FormatAlloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring IntToWString(int value);

// Local time of `time` (now when 0) through wcsftime with `format` (default
// "%Y-%m-%d %H:%M:%S" when null). Returns buffer.
wchar_t* FormatTime(const wchar_t* format, int64_t time, wchar_t* buffer, size_t length);
// |a - b| in seconds.
double DiffTime(int64_t a, int64_t b);
// "%d B" / "%.2f K" / "%.2f M" / "%.2f G" with exclusive limits; negative
// counts show as 0 B. Returns buffer.
wchar_t* FormatByteSize(int64_t count, wchar_t* buffer, size_t length);

// ---- splitting, trimming, replacing ---------------------------------------

// Appends the pieces between non-overlapping occurrences of delimiter (empty
// pieces only with keepEmpty). Returns occurrences + 1 (empty pieces counted
// whatever keepEmpty says), or 0 when text or delimiter is empty.
int SplitString(std::string_view text, std::string_view delimiter, std::vector<std::string>& pieces,
                bool keepEmpty);
int SplitWString(std::wstring_view text, std::wstring_view delimiter, std::vector<std::wstring>& pieces,
                 bool keepEmpty);

// Removes leading and trailing characters of `set`, in place.
void TrimString(std::string& text, std::string_view set);

// Replaces every occurrence of `what` by `by`, left to right, in place (the
// inserted text is never searched again); returns a copy. An empty `what`
// changes nothing.
std::string ReplaceAll(std::string& text, std::string_view what, std::string_view by);

// ---- case -----------------------------------------------------------------

std::string ToLowerString(std::string_view text);
std::wstring ToLowerWString(std::wstring_view text);
std::wstring ToUpperWString(std::wstring_view text);
// Both upper-cased; true when haystack contains needle.
bool ContainsNoCase(std::wstring_view needle, std::wstring_view haystack);
// 1 when equal (byte-wise, or ignoring case), else 0. Null counts as "".
int CompareText(const char* a, const char* b, bool ignoreCase);

// ---- URLs -----------------------------------------------------------------

// "+" -> space; "%" and the next two characters -> the byte they spell in
// hexadecimal (reading stops at the first non-hex digit, so "%G1" gives a
// zero byte); a "%" with fewer than two characters after it is copied as is.
std::string UrlDecode(std::string_view text);

// Service codes of CrackUrl.
constexpr int INET_SERVICE_FTP = 1;
constexpr int INET_SERVICE_GOPHER = 2;
constexpr int INET_SERVICE_HTTP = 3;
constexpr int INET_SERVICE_HTTPS = 4107;
constexpr int INET_SERVICE_FILE = 4097;
constexpr int INET_SERVICE_MAILTO = 4098;
constexpr int INET_SERVICE_NEWS = 4102;
constexpr int INET_SERVICE_UNK = 4096;

// Splits a URL ("http://" assumed when it has no "://") into host, path
// (with query and fragment; unsafe bytes percent-escaped) and port (the
// scheme's default when absent). Non-zero on success; 0 for null, an empty
// host or a bad port, with service INET_SERVICE_UNK.
int CrackUrl(const char* url, std::string& host, std::string& path, uint16_t& port, int& service);

// ---- addresses ------------------------------------------------------------

// Dotted quad: split on "." with empty pieces dropped, exactly 4 pieces, each
// piece's leading decimal number 0..255 (none counts as 0), first not 0.
bool IsIPv4Address(const wchar_t* text);
bool IsIPv4AddressA(const char* text);
// IPv4 mask of `prefix` leading ones in network byte order; 0 for 0.
uint32_t PrefixToNetmask(int prefix);

// ---- key=value lists ------------------------------------------------------

class CKeyValuesA {
public:
    CKeyValuesA() = default;
    CKeyValuesA(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    virtual ~CKeyValuesA() = default;
    CKeyValuesA(const CKeyValuesA&) = default;
    CKeyValuesA& operator=(const CKeyValuesA&) = default;
    CKeyValuesA(CKeyValuesA&&) = default;
    CKeyValuesA& operator=(CKeyValuesA&&) = default;

    std::string key;
    std::string value;
};

// Items split on itemDelimiter (empty ones kept); each item holding
// kvDelimiter adds {text before its first occurrence, text after}. Returns
// the vector's size.
int ParseKeyValues(std::string_view text, std::string_view itemDelimiter, std::string_view kvDelimiter,
                   std::vector<CKeyValuesA>& pairs);

// ---- digests --------------------------------------------------------------

// 16 bytes -> 32 lower-case hex digits + zero into out (33 bytes). Returns out.
char* DigestToHex(const unsigned char* digest, char* out);
// MD5 of exactly 82 bytes at `block` as hex into out (33 bytes). Returns out.
char* Md5HexOf82Bytes(const void* block, char* out);
// MD5 of the bytes as 32 lower-case hex digits.
std::string Md5Hex(const void* data, size_t length);

// ---- locale ---------------------------------------------------------------

// The program's thread locale: one process-wide locale id (LCID), set at
// start-up from the language choice. 0 (never set) and 1024 (the user's
// default) leave the decision to the environment.
constexpr uint32_t LOCALE_USER_DEFAULT = 1024;
void SetThreadLocale(uint32_t lcid);
uint32_t GetThreadLocale();

// True when the thread locale is 2052 (Chinese, PRC); while it is unset or
// the user's default, when the user's locale (LC_ALL, else LC_MESSAGES,
// else LANG) is zh_CN.
bool IsChineseLocale();
