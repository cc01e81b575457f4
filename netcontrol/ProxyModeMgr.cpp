/*
 * Keeps the list of proxy modes and reads their rule files. The manager starts with three built-in
 * modes. LoadRuleFiles then scans the rules folder in name order, and LoadRuleFile makes each file
 * an item from its "#" header, unless a mode with the same name pair is already listed. A file is
 * read through ReadRuleFileText, raw or through the compress/Base64 builder as ProbeRuleFileFormat
 * decides. An item's IPv4 rules are parsed only when LoadRules is first called, into a map keyed
 * by host-order address.
 */
#include "netcontrol/ProxyModeMgr.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/FileBuilderCompressBase64.h"
#include "foundation/TextHelpers.h"
#include "foundation/Translate.h"
#include "platform/files/Folders.h"
#include "platform/text/TerminalText.h"

namespace {

// Each constructed item takes the next id, including items later discarded for a bad header.
std::atomic<uint32_t> gNextItemId{1};

// A rule line longer than this is cut to its first 99 characters before parsing.
constexpr size_t kMaxLineChars = 99;
// A prefix field longer than 7 characters, spaces included, is rejected.
constexpr size_t kMaxPrefixFieldChars = 7;

// "a,,b" gives "a", "", "b". The views point into text, which must outlive them.
std::vector<std::string_view> SplitKeepEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        fields.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return fields;
        start = at + 1;
    }
}

// The first line without its line ending; false when the text has no LF.
bool FirstLine(std::string_view text, std::string* line) {
    // A one-line text without LF has no first line here.
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return false;
    std::string_view head = text.substr(0, lf);
    if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
    line->assign(head);
    return true;
}

// The copy supplies the NUL terminator that atoi needs.
int Atoi(std::string_view field) { return atoi(std::string(field).c_str()); }

bool IsRegularFile(const std::string& path, off_t* size) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

bool EndsWithRules(const char* name) {
    size_t n = strlen(name);
    // The match ignores case: "Mine.RULES" matches, and so does a name that is just ".rules".
    return n >= 6 && strcasecmp(name + n - 6, ".rules") == 0;
}

std::unique_ptr<CProxyModeItem> BuiltInMode(int type, const char* name) {
    auto item = std::make_unique<CProxyModeItem>();
    item->builtIn = 1;
    item->type = type;
    // Both names are set to the translated text, so FindModeItem compares a built-in by its
    // translation.
    item->name = item->localizedName = Utf8ToWideString(Translate(name));
    item->routeAll = type == CProxyModeItem::kGlobal ? 1 : 0;
    item->description = Utf8ToWideString(Translate("Built-in rule"));
    return item;
}

}  // namespace

// ---- rule lines ----------------------------------------------------------

int ParsePrefixLength(char* line) {
    char* slash = strchr(line, '/');
    if (slash == nullptr) return 32;
    *slash = 0;
    const char* field = slash + 1;
    size_t length = strlen(field);
    if (length > kMaxPrefixFieldChars) return -1;
    const char* digits = field;
    while (isspace(static_cast<unsigned char>(*digits))) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    // A digit must follow any spaces and sign, so "/" or "/abc" gives -1 rather than atoi's 0;
    // "/33" and "/-1" fail the range check.
    if (!isdigit(static_cast<unsigned char>(*digits))) return -1;
    int prefix = atoi(field);
    return prefix >= 0 && prefix <= 32 ? prefix : -1;
}

int ParseRuleLines(std::string_view text, CProxyModeRuleMap& rules, const std::string& source,
                   bool logSkipped) {
    // The first line is the header and is not a rule.
    size_t lf = text.find('\n');
    if (lf != std::string_view::npos) text.remove_prefix(lf + 1);
    int lineNumber = 1;  // the header
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        char copy[kMaxLineChars + 1];
        size_t n = std::min(line.size(), kMaxLineChars);
        memcpy(copy, line.data(), n);
        copy[n] = 0;
        int prefix = ParsePrefixLength(copy);
        if (prefix < 0) {
            if (logSkipped)
                platform::PrintTerminalLine(stderr, "%s: line %d skipped: bad prefix length", source.c_str(),
                                            lineNumber);
            continue;
        }
        in_addr_t address = inet_addr(copy);
        if (address == INADDR_NONE) {
            if (logSkipped)
                platform::PrintTerminalLine(stderr, "%s: line %d skipped: not an IPv4 address",
                                            source.c_str(), lineNumber);
            continue;
        }
        uint32_t key = ntohl(address);
        if (rules.count(key) != 0) continue;
        auto rule = std::make_unique<CProxyModeRule>();
        rule->address = key;
        rule->addressText = copy;
        rule->mask = PrefixToNetmask(prefix);
        rule->prefixLength = prefix;
        char maskText[INET_ADDRSTRLEN];
        in_addr mask{rule->mask};
        rule->maskText = inet_ntop(AF_INET, &mask, maskText, sizeof maskText);
        rules.emplace(key, std::move(rule));
    }
    // This is the map's total size, rules already present before the call included.
    return int(rules.size());
}

// The header is "#name,localized,routeAll,bypass,type,x", optionally followed by builtIn, dnsKind
// and description. "#Mine,My mode,0,1,2,x" gives the name "Mine", bypass 1 and type 2.
bool ParseRuleFileHeader(std::string_view text, CProxyModeItem* item) {
    std::string header;
    // Without an LF, the fields are left as they were, and the result depends on the names the
    // item already holds.
    if (FirstLine(text, &header)) {
        if (header.size() < 2 || header[0] != '#') return false;
        std::vector<std::string_view> fields = SplitKeepEmpty(std::string_view(header).substr(1), ',');
        if (fields.size() < 6) return false;
        item->name = Utf8ToWideString(fields[0]);
        item->localizedName = Utf8ToWideString(fields[1]);
        item->routeAll = fields[2] == "1" ? 1 : 0;
        item->bypass = fields[3] == "1" ? 1 : 0;
        int type = Atoi(fields[4]);
        // Any type other than 1 or 2 becomes 1.
        item->type = type == 1 || type == 2 ? type : 1;
        // The last three fields count only when there are exactly nine fields.
        if (fields.size() == 9) {
            item->builtIn = Atoi(fields[6]) == 1 ? 1 : 0;
            int kind = Atoi(fields[7]);
            // A kind outside 0..2 becomes 0.
            item->dnsRouteKind = kind >= 0 && kind <= 2 ? kind : 0;
            item->description = Utf8ToWideString(fields[8]);
        }
    }
    return !item->name.empty() && !item->localizedName.empty();
}

bool ReadRuleFileText(const wchar_t* path, int packed, std::string* text) {
    // Opened once, under the trust rule for root (the program owner's
    // exception for the program's own rules/ folder), and read from that
    // descriptor: a rule file decides which traffic bypasses the tunnel.
    std::string narrowPath = WideToUtf8String(path);
    int fd = OpenOwnReadable(narrowPath, WalkForProgramFile(narrowPath));
    struct stat st;
    if (fd < 0) return false;
    // An empty file, or one above the limit, is refused before any read.
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || size_t(st.st_size) > CProxyModeMgr::kMaxRuleFileBytes) {
        close(fd);
        return false;
    }
    CFileBuilderCompressBase64 builder(path);
    if (!packed) builder.SetRaw(1);
    if (!builder.OpenReadingFrom(fd)) return false;
    const char* data = builder.Read();
    int length = builder.GetDataLength();
    // The data is checked again after reading, against the same limit.
    if (data == nullptr || length <= 0 || size_t(length) > CProxyModeMgr::kMaxRuleFileBytes) return false;
    text->assign(data, size_t(length));
    return true;
}

// ---- items ---------------------------------------------------------------

CProxyModeItem::CProxyModeItem() : id(gNextItemId.fetch_add(1)) {}

// rulesLoaded is set even when the read fails, so a later call returns the stored count without
// reading again; ClearRules empties the map but leaves the flag.
int CProxyModeItem::LoadRules() {
    if (rulesLoaded) return int(rules.size());
    // Global and HTTP modes have no rule lines, so the result is 0 and the flag stays unset.
    if (path.empty() || type == kGlobal || IsHttpMode()) return 0;
    std::string text;
    if (ReadRuleFileText(path.c_str(), int(packed), &text))
        ParseRuleLines(text, rules, WideToUtf8String(path));
    rulesLoaded = 1;
    return int(rules.size());
}

void CProxyModeItem::ClearRules() { rules.clear(); }

// ---- manager -------------------------------------------------------------

CProxyModeMgr::CProxyModeMgr() {
    // The built-ins take indexes 0 to 2, so file modes start at index 3.
    modes_.push_back(BuiltInMode(CProxyModeItem::kGlobal, "Global wide"));
    modes_.push_back(BuiltInMode(CProxyModeItem::kWebGlobal, "Web Browser only(Global)"));
    modes_.push_back(BuiltInMode(CProxyModeItem::kWebSkipChinese, "Web Browser only(Skip Chinese sites)"));
}

CProxyModeMgr::~CProxyModeMgr() {
    for (auto& item : modes_) item->ClearRules();
    modes_.clear();
}

int CProxyModeMgr::LoadRuleFiles(const wchar_t* folder, int loadNow) {
    // A second call after a successful scan does nothing and returns 0.
    if (folder == nullptr || ruleFilesLoaded_) return 0;
    folder_ = folder;
    std::string rulesFolder = WideToUtf8String(folder) + "/rules";
    // When the folder path plus 8 exceeds 1023 bytes, no file is read and the current mode count
    // is returned.
    if (rulesFolder.size() + 8 > 1023) return int(modes_.size());
    std::vector<std::string> names;
    if (DIR* dir = opendir(rulesFolder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (EndsWithRules(entry->d_name) && IsRegularFile(rulesFolder + "/" + entry->d_name, nullptr))
                names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    // A directory lists its entries in no useful order; byte order of the
    // names makes the first of two equal modes the same on every start.
    std::sort(names.begin(), names.end());
    int accepted = 0;
    for (const std::string& name : names) {
        std::wstring path;
        if (PathToWide(rulesFolder + "/" + name, "rule file", &path))
            accepted += LoadRuleFilePath(path.c_str(), loadNow);
    }
    // The flag is set only when a file was accepted, so a folder with none can be scanned again.
    if (accepted >= 1) ruleFilesLoaded_ = 1;
    // The count includes the built-ins.
    return int(modes_.size());
}

int CProxyModeMgr::LoadRuleFilePath(const wchar_t* path, int loadNow) {
    CProxyModeItem* item = LoadRuleFile(path);
    if (item == nullptr) return 0;
    // Without loadNow, the rules are parsed on the item's first LoadRules call.
    if (loadNow) item->LoadRules();
    return 1;
}

int CProxyModeMgr::ProbeRuleFileFormat(const wchar_t* path) {
    std::string raw;
    // 0 means raw, 1 means packed. The file is read raw first, and an unreadable file counts as
    // packed.
    if (path == nullptr || !ReadRuleFileText(path, 0, &raw)) return 1;
    std::string header;
    if (!FirstLine(raw, &header) || header.empty() || header[0] != '#') return 1;
    std::string_view rest = std::string_view(header).substr(1);
    // "#a,b,0,0,1,x" splits into six fields, so it is raw; a first line with five or fewer fields
    // counts as packed.
    return !rest.empty() && SplitKeepEmpty(rest, ',').size() > 5 ? 0 : 1;
}

CProxyModeItem* CProxyModeMgr::LoadRuleFile(const wchar_t* path) {
    if (path == nullptr) return nullptr;
    int packed = ProbeRuleFileFormat(path);
    std::string text;
    if (!ReadRuleFileText(path, packed, &text)) return nullptr;
    auto item = std::make_unique<CProxyModeItem>();
    item->path = path;
    // kRules1 is only the starting type; the header's type field replaces it.
    item->type = CProxyModeItem::kRules1;
    item->packed = uint32_t(packed);
    // An item with a bad header is dropped here, and its id is not reused.
    if (!ParseRuleFileHeader(text, item.get())) return nullptr;
    // A duplicate name pair returns the listed mode, which LoadRuleFilePath still counts as
    // accepted.
    return AddMode(std::move(item));
}

CProxyModeItem* CProxyModeMgr::FindModeItem(const std::wstring& name,
                                            const std::wstring& localizedName) const {
    for (const auto& mode : modes_)
        if (wcscasecmp(mode->name.c_str(), name.c_str()) == 0 &&
            wcscasecmp(mode->localizedName.c_str(), localizedName.c_str()) == 0)
            return mode.get();
    return nullptr;
}

bool CProxyModeMgr::FindMode(const std::wstring& name, const std::wstring& localizedName) const {
    return FindModeItem(name, localizedName) != nullptr;
}

CProxyModeItem* CProxyModeMgr::AddMode(std::unique_ptr<CProxyModeItem> item) {
    if (CProxyModeItem* listed = FindModeItem(item->name, item->localizedName)) return listed;
    modes_.push_back(std::move(item));
    return modes_.back().get();
}

void CProxyModeMgr::SetCurrentMode(int index) {
    // An index out of range leaves the current mode unchanged.
    if (index >= 0 && size_t(index) < modes_.size()) currentIndex_ = index;
}

CProxyModeItem* CProxyModeMgr::GetCurrentMode() {
    if (modes_.empty()) return nullptr;
    // An index that no longer fits the list is reset to the first mode.
    if (currentIndex_ < 0 || size_t(currentIndex_) >= modes_.size()) currentIndex_ = 0;
    return modes_[size_t(currentIndex_)].get();
}
