/*
 * Loads the language choice and sets the translation language. InitLanguage binds the gettext
 * domain to the lang folder and builds the process-wide list from language.ini. It then applies
 * the selected record: its LCID becomes the thread locale and, when the table knows it, gettext's
 * LANGUAGE. LoadLanguageList must run before GetSelectedLanguage and LanguageList, which read only
 * what it built.
 */
#include "ui/Language.h"

#include <libintl.h>
#include <clocale>
#include <cstdlib>

#include "foundation/Ini.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"

extern "C" int _nl_msg_cat_cntr;  // glibc: bumping it drops gettext's cached lookups

namespace {

std::vector<LanguageRecord> g_languages;

// This is a default no real entry is expected to equal, so a missing langN key can be told apart
// from an empty one.
constexpr wchar_t kMissing[] = L"{63788286-AE30-4D6B-95DF-3B451C1C79F9}";

struct LcidLanguage {
    uint32_t lcid;
    const char* language;
};

// Searched linearly by LanguageForLcid; an LCID not listed yields an empty string.
constexpr LcidLanguage kLanguages[] = {
    {1025, "ar_SA"}, {1028, "zh_TW"}, {1029, "cs_CZ"}, {1030, "da_DK"}, {1031, "de_DE"}, {1032, "el_GR"},
    {1033, "en_US"}, {1035, "fi_FI"}, {1036, "fr_FR"}, {1037, "he_IL"}, {1038, "hu_HU"}, {1040, "it_IT"},
    {1041, "ja_JP"}, {1042, "ko_KR"}, {1043, "nl_NL"}, {1044, "nb_NO"}, {1045, "pl_PL"}, {1046, "pt_BR"},
    {1049, "ru_RU"}, {1053, "sv_SE"}, {1054, "th_TH"}, {1055, "tr_TR"}, {1057, "id_ID"}, {1058, "uk_UA"},
    {1065, "fa_IR"}, {1066, "vi_VN"}, {1086, "ms_MY"}, {2052, "zh_CN"}, {2057, "en_GB"}, {2070, "pt_PT"},
    {3076, "zh_HK"}, {3082, "es_ES"}, {4100, "zh_SG"},
};

// Trims spaces only, not tabs; an all-space string becomes empty.
std::wstring Trimmed(const std::wstring& s) {
    size_t a = s.find_first_not_of(L' ');
    if (a == std::wstring::npos) return std::wstring();
    size_t b = s.find_last_not_of(L' ');
    return s.substr(a, b - a + 1);
}

}  // namespace

const std::vector<LanguageRecord>& LanguageList() { return g_languages; }

std::string LanguageForLcid(uint32_t lcid) {
    for (const LcidLanguage& l : kLanguages)
        if (l.lcid == lcid) return l.language;
    return std::string();
}

int LoadLanguageList(const std::wstring& programFolder) {
    g_languages.clear();
    std::wstring path = programFolder + L"/config/language.ini";
    CIni ini(path.c_str());
    // A missing file leaves the list empty and returns 0, so GetSelectedLanguage then gives null.
    if (!PathExists(path.c_str())) return 0;
    std::wstring selectedText = ini.GetWString(L"", L"selected", L"basic").substr(0, 63);
    // An empty value means 1. A non-numeric value parses to 0, matching no entry, so the first
    // record is used.
    long selected = selectedText.empty() ? 1 : std::wcstol(selectedText.c_str(), nullptr, 10);
    // The list ends at the first missing number: with lang1 and lang3, only lang1 is read. Skipped
    // entries still use up their N, so "selected" refers to N, not to a position in the list.
    for (int n = 1;; ++n) {
        std::wstring key = L"lang" + std::to_wstring(n);
        std::wstring value = ini.GetWString(kMissing, key.c_str(), L"basic");
        if (value == kMissing) break;
        value = value.substr(0, 499);
        std::vector<std::wstring> parts;
        SplitWString(value, L",", parts, true);
        // An entry needs exactly one name and one id, so a name that contains a comma is dropped.
        if (parts.size() != 2) continue;
        std::wstring name = Trimmed(parts[0]), id = Trimmed(parts[1]);
        if (name.empty() || id.empty()) continue;
        LanguageRecord r;
        r.name = name.substr(0, 99);
        // A non-numeric id parses to 0, which means automatic.
        r.lcid = uint32_t(std::wcstoul(id.c_str(), nullptr, 10));
        r.selected = (n == selected) ? 1 : 0;
        g_languages.push_back(r);
    }
    // A file with no usable entry still yields one selected, automatic record.
    if (g_languages.empty()) g_languages.push_back({L"Automatically assign lanaguage", 0, 1});
    return int(g_languages.size());
}

const LanguageRecord* GetSelectedLanguage() {
    for (const LanguageRecord& r : g_languages)
        if (r.selected) return &r;
    return g_languages.empty() ? nullptr : &g_languages.front();
}

void InitLanguage(const std::wstring& programFolder, const char* textDomain) {
    std::string folder = WideToUtf8String(programFolder.substr(0, 1023));
    // Paths here are not cut to the old 259 characters: a cut path would
    // name another folder.
    std::string catalogues = folder + "/lang";
    textdomain(textDomain);
    bindtextdomain(textDomain, catalogues.c_str());
    bind_textdomain_codeset(textDomain, "UTF-8");
    LoadLanguageList(programFolder);
    const LanguageRecord* chosen = GetSelectedLanguage();
    if (!chosen) return;
    // LCID 0 falls back to the user's default locale.
    SetThreadLocale(chosen->lcid ? chosen->lcid : LOCALE_USER_DEFAULT);
    std::string language = LanguageForLcid(chosen->lcid);
    if (!language.empty()) {
        // gettext reads LANGUAGE only outside the plain "C" locale.
        setenv("LANGUAGE", language.c_str(), 1);
        setlocale(LC_MESSAGES, "C.UTF-8");
        // The count is bumped after LANGUAGE changes so gettext does not serve texts cached for
        // the earlier language.
        ++_nl_msg_cat_cntr;
    }
}
