// Proxy modes and rule files.
//
// CProxyModeMgr owns the mode list: the three built-in modes (global, and
// the two web-browser modes) and one mode per rule file of <folder>/rules.
// A rule file's first line ("#name,localized name,route-all,bypass,type,
// ...") makes the mode; its other lines (IPv4 networks) are read only when
// the mode is first used (CProxyModeItem::LoadRules) and then kept.
//
// Rule files are plain UTF-8 text or packed in the compressed base64
// container; the form is probed from the bytes on every read. A file, or
// the text it unpacks to, above 64 MiB gives no mode. Rule lines that do
// not name a network are skipped with a line on stderr.
//
// No lock: the rule files are loaded once before the mode list is shown,
// afterwards the list is only read, and an item's rules are loaded and
// walked on the connect worker alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Singleton.h"
#include "netcontrol/ProxyModeRule.h"

class CProxyModeItem {
public:
    enum Type { kGlobal = 0, kRules1 = 1, kRules2 = 2, kWebGlobal = 3, kWebSkipChinese = 4 };

    CProxyModeItem();
    CProxyModeItem(const CProxyModeItem&) = delete;
    CProxyModeItem& operator=(const CProxyModeItem&) = delete;

    // Reads the rules once (path set, type 1 or 2); returns their number.
    int LoadRules();
    void ClearRules();
    bool IsGlobalWideMode() const { return type == kGlobal; }
    bool IsHttpMode() const { return type == kWebGlobal || type == kWebSkipChinese; }
    int GetDnsRouteKind() const { return dnsRouteKind; }

    uint32_t builtIn = 0;  // read by nothing
    uint32_t id;           // process-wide counter from 1; read by nothing
    int32_t rulesLoaded = 0;
    std::wstring path;  // empty for the built-in modes
    uint32_t packed = 1;
    int32_t type = kRules1;
    std::wstring name;
    std::wstring localizedName;
    uint32_t routeAll = 1;     // the two half-default routes through the tunnel
    uint32_t bypass = 0;       // rule routes direct (1) or through the tunnel (0)
    int32_t dnsRouteKind = 0;  // 0 follow the DNS settings, 1 all tunnelled, 2 all direct
    std::wstring description;
    CProxyModeRuleMap rules;  // ascending by address
};

class CProxyModeMgr : public CSingleton<CProxyModeMgr> {
public:
    using ModeList = std::vector<std::unique_ptr<CProxyModeItem>>;

    ~CProxyModeMgr() override;

    // Loads every rule file of <folder>/rules once; the size of the mode list,
    // or 0 for a null folder or a second call after files were accepted.
    int LoadRuleFiles(const wchar_t* folder, int loadNow);
    // 1 when the file gives a mode (also one equal to a listed mode).
    int LoadRuleFilePath(const wchar_t* path, int loadNow);
    // The listed mode of the file (an equal mode already listed stays and
    // is returned instead), or null when the file gives no mode.
    CProxyModeItem* LoadRuleFile(const wchar_t* path);
    // 0 plain text, 1 packed (also for a file that cannot be read).
    static int ProbeRuleFileFormat(const wchar_t* path);

    bool FindMode(const std::wstring& name, const std::wstring& localizedName) const;
    // Appends the item unless an equal mode is listed; the listed item.
    CProxyModeItem* AddMode(std::unique_ptr<CProxyModeItem> item);
    void SetCurrentMode(int index);
    CProxyModeItem* GetCurrentMode();
    const ModeList& GetModeList() const { return modes_; }

    static constexpr size_t kMaxRuleFileBytes = size_t(64) << 20;

private:
    friend class CSingleton<CProxyModeMgr>;
    CProxyModeMgr();
    CProxyModeItem* FindModeItem(const std::wstring& name, const std::wstring& localizedName) const;

    uint32_t ruleFilesLoaded_ = 0;
    int32_t currentIndex_ = 0;
    ModeList modes_;
    std::wstring folder_;
};

// Cuts `line` at its first "/" and returns the prefix length after it (32
// without a slash). -1 when the text after the slash holds no digits, is
// longer than 7 characters or gives a length outside 0..32.
int ParsePrefixLength(char* line);

// Parses the rule lines of a rule file's text (the header line is skipped)
// into `rules`; the first rule for an address stays. Skipped lines are
// reported on stderr with `source` naming the file (unless logSkipped is
// false). Returns the number of rules in the map.
int ParseRuleLines(std::string_view text, CProxyModeRuleMap& rules, const std::string& source,
                   bool logSkipped = true);

// Reads the header (the first line of a text with an LF) into the item's
// name, localized name, flags, type and, with exactly nine fields, built-in
// flag, DNS kind and description. False when the text gives no mode.
bool ParseRuleFileHeader(std::string_view text, CProxyModeItem* item);

// The whole rule file in its probed form (packed: unpacked), or false when
// it cannot be read, is empty, or it or its text is above 64 MiB.
bool ReadRuleFileText(const wchar_t* path, int packed, std::string* text);
