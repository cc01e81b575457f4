#include "foundation/Translate.h"

#include <libintl.h>

#include "foundation/FormatConversions.h"

const char* Translate(const char* msgid) {
    if (msgid == nullptr || *msgid == '\0') return "";
    const char* translation = dgettext(kTranslationDomain, msgid);
    if (translation == msgid) return msgid;
    // Callers hand the text to printf as the format their arguments fit.
    return TranslationFitsFormat(msgid, translation) ? translation : msgid;
}
