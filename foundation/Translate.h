// Translate: the message catalogue lookup of an English UTF-8 message id in
// the program's text domain "kelt". Until a language is chosen this is the
// plain catalogue lookup: a message id without a translation comes back as
// it is. Thread-safe; the returned text lives for the process.
#pragma once

inline constexpr char kTranslationDomain[] = "kelt";

const char* Translate(const char* msgid);
