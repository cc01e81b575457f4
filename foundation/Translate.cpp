#include "foundation/Translate.h"

#include <libintl.h>

const char* Translate(const char* msgid) {
    if (msgid == nullptr || *msgid == '\0') return "";
    return dgettext(kTranslationDomain, msgid);
}
