// The language of the program's texts: the translation catalogues
// (<program folder>/lang/<ll_CC>/LC_MESSAGES/<domain>.mo, read by gettext)
// and the choice in <program folder>/config/language.ini, section "basic":
// "selected" (the number N of the chosen entry, 1 when missing or empty)
// and "langN" = display name, locale id (LCID).
//
// The chosen LCID becomes the program's thread locale (foundation's
// SetThreadLocale, read by IsChineseLocale) and, through a fixed table,
// gettext's language (LANGUAGE=<ll_CC>, LC_MESSAGES "C.UTF-8"); LCID 0
// (automatic) and ids outside the table keep the environment's language.
// Set up once on the UI thread before any window; Translate is
// thread-safe afterwards. Every text the user sees passes Translate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Translate.h"

struct LanguageRecord {
    std::wstring name;  // at most 99 characters
    uint32_t lcid = 0;  // 0: automatic
    int selected = 0;
};

// The list built by LoadLanguageList (process-wide, file order).
const std::vector<LanguageRecord>& LanguageList();
// Fills the list from the file; the number of records (0 without a file).
int LoadLanguageList(const std::wstring& programFolder);
// The first selected record, else the first; null for an empty list.
const LanguageRecord* GetSelectedLanguage();
void InitLanguage(const std::wstring& programFolder, const char* textDomain);
// The gettext language for an LCID ("zh_CN"); empty when not in the table.
std::string LanguageForLcid(uint32_t lcid);
