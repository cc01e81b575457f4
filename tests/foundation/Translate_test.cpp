// The catalogue lookup with a real catalogue: its translations are printf
// formats, so one whose conversions differ from its message id's is never
// used, and one that takes the same arguments is.
#include "foundation/Translate.h"

#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"
#include "tests/support/ChildReport.h"
#include "tests/support/TempFolder.h"

namespace {

struct Entry {
    const char* msgid;
    const char* translation;
    bool used;
};

const Entry kCatalogue[] = {
    {"Ready!", "Bereit!", true},
    // The same arguments, in another order, with other flags, widths and
    // precisions, and an int of a '*' where the message id has one.
    {"%s %s", "%2$s %1$s", true},
    {"Proxy: %s-%s:%d", "Proxy: %-12s-%.40s:%5i", true},
    {"%s: %lu of %lu", "%1$s: %3$lx von %2$lu", true},
    {"Speed %.*f%%", "Tempo %.*e %%", true},
    {"Node %1$s, port %2$d", "Port %2$d, Knoten %1$s, nochmals %1$s", true},
    // Qt's markers, replaced as text: no printf format on either side.
    {"Enter an integer between %1 and %2.", "Eine ganze Zahl zwischen %1 und %2 eingeben.", true},
    // glibc's own spellings of the same arguments, and %m, which reads errno.
    {"Sent: %lld bytes, %zu packets", "Gesendet: %qd Bytes, %Zu Pakete", true},
    {"Key %lc of %ls", "Taste %C von %S", true},
    {"Flags: %x", "Bits: %b", true},
    {"Between %1 and %2.", "Zwischen %1 und %2: %m", true},
    // Qt's markers before a letter ("%1MB") as the message id has them, in
    // any order.
    {"Free: %1MB", "Frei: %1MB", true},
    {"%1MB of %2MB", "%2MB von %1MB", true},

    {"Login failed: %s", "Anmeldung fehlgeschlagen: %p", false},                       // an address shown
    {"Mode: %s", "Modus: %s%n", false},                                                // a write
    {"Proxy: %s-%s", "Proxy: %s-%s-%s", false},                                        // one %s too many
    {"Please close this process: %s", "Bitte dieses Programm schliessen: %d", false},  // %d for %s
    {"%s of %s", "%3$s", false},                               // an argument of no known type
    {"Size: %d", "Groesse: %ld", false},                       // another length
    {"Count: %u", "Anzahl: %", false},                         // a conversion cut short
    {"Value: %d", "Wert: %1$d %d", false},                     // numbered and sequential at once
    {"Percent: %d", "Prozent: %*d", false},                    // an int more for the width
    {"Name: %s", "Name: %1$s %1$d", false},                    // one argument read as two types
    {"Between %1 and %2 here.", "Zwischen %1 und %s", false},  // an argument the caller never gives
    // ... through glibc's other conversions and lengths, or one it may learn.
    {"Between %1 and %2 here!", "Zwischen %1 und %S.", false},
    {"Between %1 and %2 now.", "Zwischen %1 und %C.", false},
    {"Between %1 and %2 now!", "Zwischen %1 und %b.", false},
    {"Between %1 and %2, here.", "Zwischen %1 und %B.", false},
    {"Between %1 and %2, now.", "Zwischen %1 und %Zu.", false},
    {"Between %1 and %2, again.", "Zwischen %1 und %qd.", false},
    {"Between %1 and %2, once more.", "Zwischen %1 und %y.", false},
    // ... or one the message id does not have, or has fewer times.
    {"Used: %1MB", "Belegt: %1GB", false},
    {"Left: %1MB", "Frei: %1MB %s", false},
    {"Total: %1MB", "Gesamt: %1MB, %1MB", false},
    // The same arguments, refused for what else they do: numbered and plain
    // conversions mixed (glibc crashes on "%1$d %s"), a write through one.
    {"Port %d of %s", "Port %1$d von %s", false},
    {"Mode: %s%n", "Modus: %s%n", false},
    {"Done.", "%s%s%s%s%s%s%s%s", false},
};

std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

}  // namespace

TEST(Translate, ATranslationIsUsedOnlyWithTheConversionsOfItsMessageId) {
    TempFolder dir("kelt");
    ASSERT_FALSE(dir.path().empty());
    std::ofstream po(dir.path() + "/kelt.po");
    po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n";
    for (const Entry& e : kCatalogue)
        po << "\nmsgid " << Quoted(e.msgid) << "\nmsgstr " << Quoted(e.translation) << "\n";
    po.close();
    const std::string mo = dir.Folder("de/LC_MESSAGES") + "/kelt.mo";
    std::string out;
    ASSERT_EQ(platform::RunProcess("/usr/bin/msgfmt", {"msgfmt", "-o", mo, dir.path() + "/kelt.po"}, {}, &out,
                                   10000),
              0);

    // The language is chosen as the program chooses it (ui/Language.cpp),
    // in a child: it changes the process's locale and environment.
    ChildReport child = RunInChild([&](std::string& report) {
        setenv("LANGUAGE", "de", 1);
        setlocale(LC_MESSAGES, "C.UTF-8");
        textdomain(kTranslationDomain);
        bindtextdomain(kTranslationDomain, dir.path().c_str());
        bind_textdomain_codeset(kTranslationDomain, "UTF-8");
        for (size_t i = 0; i < std::size(kCatalogue); ++i)
            report += std::to_string(i) + "=" + Translate(kCatalogue[i].msgid) + "\n";
        return 0;
    });
    ASSERT_TRUE(child.exitedWithZero) << child.text;
    auto values = ParseReport(child.text);
    for (size_t i = 0; i < std::size(kCatalogue); ++i) {
        const Entry& e = kCatalogue[i];
        EXPECT_EQ(values[std::to_string(i)], e.used ? e.translation : e.msgid)
            << "msgid \"" << e.msgid << "\", translation \"" << e.translation << "\"";
    }
}
