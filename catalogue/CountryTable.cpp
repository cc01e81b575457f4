/*
 * Holds the constant country table and looks rows up by index or by two-letter code, translating
 * names through Translate.
 */
#include "catalogue/CountryTable.h"

#include "foundation/Translate.h"

#include <libintl.h>

#include <cstring>

// The final null row is the only end marker; a new country is a row added before it.
const CountryRow g_countryTable[] = {
    {"CN", "China"},          {"US", "United States of America"},
    {"GB", "United Kingdom"}, {"FR", "France"},
    {"GR", "Greece"},         {"NL", "Netherlands"},
    {"NO", "Norway"},         {"DE", "Germany"},
    {"UA", "Ukraine"},        {"RU", "Russia"},
    {"TH", "Thailand"},       {"IN", "India"},
    {"KR", "South Korea"},    {"SG", "Singapore"},
    {"JP", "Japan"},          {"PH", "Philippines"},
    {"MY", "Malaysia"},       {"IT", "Italy"},
    {"ES", "Spain"},          {"BR", "Brazil"},
    {"TW", "Taiwan"},         {"HK", "Hong Kong"},
    {"MO", "Macao"},          {"LA", "Laos"},
    {"VN", "Vietnam"},        {"ID", "Indonesia"},
    {"TR", "Turkey"},         {"PT", "Portugal"},
    {"SE", "Sweden"},         {"LU", "Luxembourg"},
    {"AU", "Australia"},      {"NZ", "New Zealand"},
    {"CA", "Canada"},         {"MX", "Mexico"},
    {"AR", "Argentina"},      {"PE", "Peru"},
    {"PA", "Panama"},         {"EG", "Egypt"},
    {"ZA", "Africa"},         {"AT", "Austria"},
    {"RO", "Romania"},        {nullptr, nullptr},
};

// Walks the table on every call, so each GetCountryName pays a linear scan.
int GetCountryCount() {
    int n = 0;
    while (g_countryTable[n].code != nullptr) ++n;
    return n;
}

std::string GetCountryName(int index) {
    if (index >= 0 && index < GetCountryCount()) return Translate(g_countryTable[index].name);
    return Translate("Unkown Country");
}

int GetCountryIndexByCode(const char* code) {
    // Checking the first two characters against NUL keeps strncmp from reading past a short text.
    // Only two characters are compared, so "USA" finds row 1 while "us" finds nothing.
    if (code == nullptr || code[0] == '\0' || code[1] == '\0') return -1;
    for (int i = 0; g_countryTable[i].code != nullptr; ++i)
        if (std::strncmp(g_countryTable[i].code, code, 2) == 0) return i;
    return -1;
}
