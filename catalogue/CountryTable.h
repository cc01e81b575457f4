#pragma once
// The country table: 41 rows of {two-letter code, English name}. A row's
// index is the country's identifier everywhere (a node stores only the
// index; -1 means no country). Constant; safe from any thread.
#include <string>

// The text domain of the program's message catalogues.

struct CountryRow {
    const char* code;  // null ends the table
    const char* name;
};

extern const CountryRow g_countryTable[];

// Number of rows (41), found by walking to the ending row.
int GetCountryCount();
// The translated English name of the row, or the translation of
// "Unkown Country" for an index outside the table. UTF-8.
std::string GetCountryName(int index);
// The index of the first row whose code equals the first two characters of
// `code` (case matters; the rest is ignored); -1 for null, a text shorter
// than two characters or a code not in the table.
int GetCountryIndexByCode(const char* code);
