// Translate: the message catalogue lookup of an English UTF-8 message id in
// the program's text domain "kelt". Until a language is chosen this is the
// plain catalogue lookup: a message id without a translation comes back as
// it is. A translation whose printf conversions differ from its message
// id's is never returned (TranslationFitsFormat): the message id is, so a
// broken or hostile catalogue shows English, never a wrong format.
// Thread-safe; the returned text lives for the process.
#pragma once

inline constexpr char kTranslationDomain[] = "kelt";

const char* Translate(const char* msgid);
