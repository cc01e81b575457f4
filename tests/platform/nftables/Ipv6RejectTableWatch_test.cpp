// The watch over our IPv6 table, in namespaces of the test's own: it lays
// a table without the owner flag again when another program takes it away:
// one change or a burst of them, a change landing between its lay and its
// look, lost announcements, a look that fails, a look on its timer, a lay
// refused until its cause is gone.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nftables/Ipv6RejectTable.h"
#include "platform/nftables/Ipv6RejectTableWatch.h"
#include "tests/foundation/OwnNetNamespace.h"
#include "tests/platform/nftables/Ipv6RejectTableSupport.h"
#include "tests/support/IpTool.h"
#include "tests/support/NftTool.h"

namespace {

using namespace ipv6_reject_table_test;
// Lines the watch told, waited for as they come.
class Told {
public:
    platform::Ipv6RejectTableWatch::Tell Teller() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_lines.push_back(line);
            m_changed.notify_all();
        };
    }
    // The n-th line (from 0), once told; empty when none came within the
    // bound that only keeps a broken watch from hanging the test.
    std::string Line(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait_for(hold, std::chrono::seconds(10), [&] { return m_lines.size() > n; });
        return m_lines.size() > n ? m_lines[n] : std::string();
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines.size();
    }
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The watch's look at our table: nf_tables' own answer unless `answer`
// gives one in its place (none: nf_tables is asked), and `after` once
// nf_tables answered, each given the look's number from 0.
class ScriptedLook {
public:
    std::function<std::optional<platform::TablePresence>(int look, std::string* why)> answer;
    std::function<void(int look)> after;
    std::atomic<int> looks{0};

    // A watch's options asking this look, on a timer of this period. The
    // look outlives the watch.
    platform::Ipv6RejectTableWatch::Options Options(int lookEveryMs) {
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = lookEveryMs;
        options.look = [this](platform::NftTableContent* content, std::string* why) {
            const int n = looks++;
            if (answer)
                if (std::optional<platform::TablePresence> instead = answer(n, why)) return *instead;
            platform::TablePresence seen = m_look.Ipv6Table(platform::kOurIpv6TableName, content, why);
            if (after) after(n);
            return seen;
        };
        return options;
    }

private:
    platform::NftablesLook m_look;
};

// One transaction adding this many rules to another program's table: its
// announcements overflow the watch's socket.
std::string ManyRules(int count) {
    std::string text = "add table ip6 theirs\nadd chain ip6 theirs c\n";
    char rule[80];
    for (int i = 0; i < count; ++i) {
        std::snprintf(rule, sizeof rule, "add rule ip6 theirs c ip6 daddr 2001:db8::%x accept\n",
                      unsigned(i));
        text += rule;
    }
    return text;
}

// Waits, up to `bound`, until the table is listed as `laid`.
bool WholeWithin(const std::string& laid, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (NftTable(kOurs) == laid) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whatever another program does to our table (takes it away, empties it,
// deletes or adds a chain or rule, makes it dormant, replaces it by an
// empty one in one transaction) is undone by laying it again whole, said
// once with who did it. The watch's own replacement (each row's next line
// is the next row's), and a flood of announcements that does not touch our
// table, say nothing; stopped, the watch lays nothing more.
TEST(Ipv6RejectTable, WatchLaysTheTableAgainWholeAfterAnyChangeByAnotherProgram) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        std::string failure;
        const std::string laid = NftTable(kOurs);
        Told told;
        platform::Ipv6RejectTableWatch watch;
        NS_CHECK(watch.Start(&table, told.Teller(), &failure) && watch.IsRunning());

        struct Row {
            const char* name;
            std::string transaction;
            std::string said;  // after "IPv6 refusal laid again: "; empty: nothing
        };
        const std::string t = kOurs;
        const Row rows[] = {
            {"flush ruleset", "flush ruleset\n", "our table was removed by nft (pid "},
            {"delete table", "delete table " + t + "\n", "our table was removed by nft (pid "},
            {"flush table", "flush table " + t + "\n", "rules of our table were removed by nft (pid "},
            {"delete chain", "delete chain " + t + " output\n",
             "a chain of our table was removed by nft (pid "},
            {"delete and add", "delete table " + t + "\nadd table " + t + "\n",
             "our table was removed and added anew by nft (pid "},
            {"dormant", "add table " + t + " { flags dormant ; }\n",
             "our table was made dormant by nft (pid "},
            // An add of the table that is there changes nothing, and says
            // nothing.
            {"add", "add table " + t + "\n", ""},
            {"accept first", "insert rule " + t + " output accept\n",
             "rules were added to our table by nft (pid "},
            // Its chains as ours in all but the priority: after another
            // program's chains of priority filter, which may accept first.
            {"a chain of another priority",
             "delete table " + t + "\n" + Replaced(laid, "priority filter;", "priority 10;"),
             "our table was removed and added anew by nft (pid "},
            {"a flood beside", ManyRules(30000), ""},
            {"a flood with a flush",
             "delete table ip6 theirs\n" + ManyRules(30000) + "flush table " + t + "\n",
             "rules of our table were removed by nft (pid "},
        };
        size_t n = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            NS_CHECK(NftTransaction(row.transaction));
            if (row.said.empty()) continue;
            // A flood may drop the very announcements that name our table:
            // then the loss, or the look on the timer, finds it.
            const std::string line = told.Line(n++);
            const bool flood = row.transaction.size() > 100000;
            if (line.rfind("IPv6 refusal laid again: " + row.said, 0) != 0)
                std::fprintf(stderr, "%s: said %s\n", row.name, line.c_str());
            NS_CHECK(line.rfind("IPv6 refusal laid again: " + row.said, 0) == 0 ||
                     (flood && line.rfind("IPv6 refusal laid again: our table is not as laid", 0) == 0));
            NS_CHECK(line.find(", then") == std::string::npos);
            // The line may come while a look on the timer, which saw the
            // change first, still lays.
            NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
        }

        watch.Stop();
        NS_CHECK(!watch.IsRunning() && told.Count() == n);
        NS_CHECK(Nft("delete table " + kOurs));
        NS_CHECK(NftTable(kOurs).empty() && told.Count() == n);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A watch started with the table missing, or other than a lay of ours would
// make it, lays it once and is quiet after: its own lay, and the looks on
// its timer that follow, find the table as it laid it.
TEST(Ipv6RejectTable, WatchKeepsWhatItLaidItself) {
    struct Row {
        const char* name;
        bool missing;      // no table at all
        const char* from;  // else our lay with this text
        const char* to;    // replaced by this
    };
    const Row rows[] = {
        {"missing", true, "", ""},
        {"an accept first", false, "output priority filter; policy accept;\n",
         "output priority filter; policy accept;\n accept\n"},
        {"a chain of another priority", false, "priority filter;", "priority 5;"},
        // Our shape in all but the number of rules: only the count tells.
        {"an accept first in both chains", false, "policy accept;\n", "policy accept;\n accept\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = RunInOwnNetNamespace([&]() -> int {
            platform::Ipv6RejectTable table(OwnerRefused());
            NS_CHECK(LaidBesideOwnPrefix(&table));
            const std::string laid = NftTable(kOurs);
            NS_CHECK(row.missing
                         ? Nft("delete table " + kOurs)
                         : NftTransaction("delete table " + kOurs + "\n" + Replaced(laid, row.from, row.to)));
            NS_CHECK(row.missing || (NftTable(kOurs) != laid && !NftTable(kOurs).empty()));
            Told told;
            platform::Ipv6RejectTableWatch::Options options;
            options.lookEveryMs = 100;
            platform::Ipv6RejectTableWatch watch(options);
            NS_CHECK(watch.Start(&table, told.Teller()));
            NS_CHECK(told.Line(0) == "IPv6 refusal laid again: our table is not as laid");
            NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
            // Some ten looks on the timer, each finding what it laid.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            NS_CHECK(told.Count() == 1 && NftTable(kOurs) == laid);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// A look that fails lays nothing blind: the table stays as another program
// left it, said once, until a look works again.
TEST(Ipv6RejectTable, WatchLaysNothingBlindWhenItsLookFails) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<bool> failing{false};
        ScriptedLook look;
        look.answer = [&](int, std::string* why) -> std::optional<platform::TablePresence> {
            if (!failing) return std::nullopt;
            *why = "no answer";
            return platform::TablePresence::kCouldNotLook;
        };
        // The announcement, not the timer, is what this row follows: a
        // look on the timer that came first would name no culprit.
        platform::Ipv6RejectTableWatch::Options options = look.Options(3600 * 1000);
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        failing = true;
        NS_CHECK(Nft("flush table " + kOurs));
        const std::string line = told.Line(0);
        NS_CHECK(
            Starts(line, "IPv6 refusal could not be checked (rules of our table were removed by nft (pid ") &&
            line.find("): no answer") != std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        NS_CHECK(told.Count() == 1);
        NS_CHECK(NftTable(kOurs).find("reject") == std::string::npos);
        failing = false;
        NS_CHECK(
            Starts(told.Line(1), "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Announcements lost to an overflow of a small receive buffer bring a
// whole look at once: the watch is held in a look on its timer while
// another program's transaction floods the buffer with changes beside our
// table and then flushes ours, whose announcements are the ones lost. Said
// with the loss, before the next look on the timer.
TEST(Ipv6RejectTable, WatchLooksWholeAfterLostAnnouncements) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        ScriptedLook look;
        // The first look on the timer: whole, and the change lands before
        // the watch reads again.
        look.after = [&](int n) {
            if (n == 1) NftTransaction(ManyRules(30000) + "flush table " + kOurs + "\n");
        };
        platform::Ipv6RejectTableWatch::Options options = look.Options(1000);
        options.announcementBuffer = 1;  // the least the kernel takes
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        const std::string line = told.Line(0);
        if (line != "IPv6 refusal laid again: our table is not as laid (nf_tables' announcements were lost)")
            std::fprintf(stderr, "said: %s\n", line.c_str());
        NS_CHECK(line ==
                 "IPv6 refusal laid again: our table is not as laid (nf_tables' announcements were lost)");
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A change that comes with no announcement is found by the look on the
// timer: here a look that finds no table (as after another socket's owned
// table of our name went with its socket), once; the table is laid again
// within a look's period, said as not as laid.
TEST(Ipv6RejectTable, WatchLooksOnItsTimer) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<bool> gone{false};
        ScriptedLook look;
        look.answer = [&](int, std::string*) -> std::optional<platform::TablePresence> {
            if (gone.exchange(false)) return platform::TablePresence::kAbsent;
            return std::nullopt;
        };
        platform::Ipv6RejectTableWatch::Options options = look.Options(200);
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        NS_CHECK(told.Count() == 0);
        gone = true;
        const auto began = std::chrono::steady_clock::now();
        NS_CHECK(told.Line(0) == "IPv6 refusal laid again: our table is not as laid");
        NS_CHECK(std::chrono::steady_clock::now() - began < std::chrono::seconds(2));
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)) && told.Count() == 1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// 300 flushes of our table by as many nft runs, with no pause: within 2 s
// of the last the table is whole, the lines stayed few (three a second,
// the rest counted), and a single flush after it is answered with its line.
// Then 300 in one nft session, faster than the lays' gap: the lays stay
// 50 ms apart.
TEST(Ipv6RejectTable, WatchOutlastsABurstOfFlushes) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        Told told;
        std::atomic<int> lays{0};
        platform::Ipv6RejectTableWatch::Options options;
        options.afterLay = [&] { ++lays; };
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) NS_CHECK(Nft("flush table " + kOurs));
        const auto took = std::chrono::steady_clock::now() - began;
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(2)));
        // Any count still to come is said once its second ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::vector<std::string> lines = told.All();
        // Three a second and one count, for each second the lays spanned.
        const size_t seconds = size_t(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 2;
        if (lines.size() > 4 * seconds) std::fprintf(stderr, "%zu lines in %zu s\n", lines.size(), seconds);
        NS_CHECK(!lines.empty() && lines.size() <= 4 * seconds);
        for (const std::string& line : lines)
            NS_CHECK(Starts(line, "IPv6 refusal laid again: ") || Starts(line, "IPv6 refusal laid again "));
        NS_CHECK(Nft("flush table " + kOurs));
        // Its own line, or a count of one where a slow machine's burst
        // still fills the second it lands in.
        const std::string after = told.Line(lines.size());
        if (after.find("rules of our table were removed by nft (pid ") == std::string::npos)
            std::fprintf(stderr, "after the burst: said %s\n", after.c_str());
        NS_CHECK(Starts(after, "IPv6 refusal laid again") &&
                 after.find("rules of our table were removed by nft (pid ") != std::string::npos);
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(2)));

        // 300 flushes in one nft session, as fast as it sends them: the
        // lays stay 50 ms apart, however many flushes come between.
        std::string flushes;
        for (int i = 0; i < 300; ++i) flushes += "flush table " + kOurs + "\n";
        const int laysBefore = lays;
        const auto fastBegan = std::chrono::steady_clock::now();
        NftSession fast;
        NS_CHECK(fast.Say(flushes) && fast.End());
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(2)));
        const int fastLays = lays - laysBefore;
        const int fastMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - fastBegan)
                                   .count());
        if (fastLays > fastMs / 50 + 2) std::fprintf(stderr, "%d lays in %d ms\n", fastLays, fastMs);
        NS_CHECK(fastLays >= 1 && fastLays <= fastMs / 50 + 2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// check, as the first process of a pid namespace of its own with its own
// /proc, as in a container: the kernel names a transaction's process by its
// pid in the first pid namespace, which is not the one our fork gave.
int InOwnPidNamespace(const std::function<int()>& check) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 201;
    pid_t pid = fork();
    if (pid == 0) {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(202);
        _exit(check());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 203;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 204;
}

// Another program's flush that lands between the watch's lay and its look
// brings a new look and lay: what the watch keeps is what it laid, never
// what the look found after it, and its own lay is not named among what
// happened, in a pid namespace of its own too. The same for a watch that
// has kept nothing yet (it started with no table) and whose first lay meets
// a change that leaves our shape (an accept first in both chains), which
// only the number of rules tells from ours.
TEST(Ipv6RejectTable, WatchKeepsNothingButItsLayWhenItsFirstLayMeetsAChange) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        NS_CHECK(Nft("delete table " + kOurs));
        std::atomic<int> lays{0};
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = 3600 * 1000;
        options.afterLay = [&] {
            if (lays++ == 0) NftTransaction(Replaced(laid, "policy accept;\n", "policy accept;\n accept\n"));
        };
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        NS_CHECK(told.Line(0) == "IPv6 refusal laid again: our table is not as laid");
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)) && lays == 2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Another program's flush that lands between the watch's lay and its look
// brings a new look and lay: what the watch keeps is what it laid, never
// what the look found after it, and its own lay is not named among what
// happened, in a pid namespace of its own too.
TEST(Ipv6RejectTable, WatchLooksAgainAfterAChangeDuringItsLay) {
    const auto check = []() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<int> lays{0};
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = 3600 * 1000;
        options.afterLay = [&] {
            if (lays++ == 0) Nft("flush table " + kOurs);
        };
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        NS_CHECK(Nft("delete table " + kOurs));
        NS_CHECK(Starts(told.Line(0), "IPv6 refusal laid again: our table was removed by nft (pid "));
        const std::string second = told.Line(1);
        if (!Starts(second, "IPv6 refusal laid again: rules of our table were removed by nft (pid "))
            std::fprintf(stderr, "after the change during the lay: said %s\n", second.c_str());
        NS_CHECK(Starts(second, "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)) && lays == 2);
        // And the next flush of the table is answered as well.
        NS_CHECK(Nft("flush table " + kOurs));
        NS_CHECK(
            Starts(told.Line(2), "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
        return 0;
    };
    for (bool ownPids : {false, true}) {
        SCOPED_TRACE(ownPids ? "in a pid namespace of its own" : "in the test's pid namespace");
        int rc = RunInOwnNetNamespace([&] { return ownPids ? InOwnPidNamespace(check) : check(); });
        EXPECT_EQ(rc, 0);
    }
}

// A first lay that meets a table of our name that another program's socket
// owns (a connect's, which the connect said) is tried on the same back-off
// until that socket closes, quietly; then ours is laid, with the owner
// flag, said once.
TEST(Ipv6RejectTable, WatchLaysAFirstLayOnceTheNameIsFree) {
    int rc = RunInOwnNetNamespace([&]() -> int {
        NS_CHECK(Ip("link add lkv0 type veth peer name lkv1") && Ip("link set lkv1 up") &&
                 Ip("link set lkv0 up") && Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                 Ip("-6 neigh add fd00:77::1 lladdr 02:00:00:00:77:01 dev lkv0 nud permanent") &&
                 Ip("-6 route add default via fd00:77::1"));
        NftSession theirs;
        NS_CHECK(theirs.Say("add table " + kOurs + " { flags owner ; }\n"));
        NS_CHECK(Within5s([] { return Has(NftTable(kOurs), "flags owner"); }));
        platform::Ipv6RejectTable table;
        std::string failure;
        NS_CHECK(!table.Lay(&failure) && table.MetAnothers() && !table.Held());
        Told told;
        platform::Ipv6RejectTableWatch watch;
        NS_CHECK(watch.Start(&table, told.Teller(), &failure));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        NS_CHECK(told.Count() == 0 && !Has(NftTable(kOurs), "chain output"));
        const auto released = std::chrono::steady_clock::now();
        NS_CHECK(theirs.End());
        NS_CHECK(
            told.Line(0) ==
            "IPv6 refusal laid now that its name is free: our packet-filter table holds nf_tables' owner "
            "flag: no other program can change or remove it while connected");
        NS_CHECK(std::chrono::steady_clock::now() - released < std::chrono::milliseconds(1500));
        NS_CHECK(table.Held() && table.Owned() && Has(NftTable(kOurs), "chain output") &&
                 UdpSend("2001:db8:5::1") == EPERM);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A lay that fails is tried again until its cause is gone, said once when
// the refusal is not in force and once when it is again: here a table of
// our name that another netlink socket laid with nf_tables' owner flag,
// held for 4 s (the kernel removes it, unannounced, when that socket
// closes). With no look on the timer, only the tries lay it again; they
// come a few times a second at first and then once a second (the looks
// before each are counted), and the table is laid again within the second
// after the other's is gone.
TEST(Ipv6RejectTable, WatchTriesAFailedLayAgainUntilItsCauseIsGone) {
    int rc = RunInOwnNetNamespace([&]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        ScriptedLook look;
        platform::Ipv6RejectTableWatch::Options options = look.Options(3600 * 1000);
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        // In one transaction, so our lay never comes between.
        NftSession session;
        NS_CHECK(session.Say("delete table " + kOurs + "; add table " + kOurs + " { flags owner ; }\n"));
        const std::string failed = told.Line(0);
        const int looksAtFailure = look.looks;
        if (failed.find("is another program's: it was laid with nf_tables' owner flag by netlink port ") ==
            std::string::npos)
            std::fprintf(stderr, "said: %s\n", failed.c_str());
        NS_CHECK(Starts(failed, "IPv6 is not refused: our table was removed and added anew by nft (pid ") &&
                 failed.find("; laying our table again failed: a table of our name (" + kOurs +
                             ") is another program's: it was laid with nf_tables' owner flag by netlink "
                             "port ") != std::string::npos);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        // Tries at 0.25, 0.75, 1.75, 2.75 and 3.75 s: one a second at most
        // once the waits have grown.
        const int tries = look.looks - looksAtFailure;
        if (tries < 4 || tries > 6) std::fprintf(stderr, "%d tries in 4 s\n", tries);
        NS_CHECK(tries >= 4 && tries <= 6);
        NS_CHECK(told.Count() == 1);
        const auto released = std::chrono::steady_clock::now();
        NS_CHECK(session.End());
        NS_CHECK(told.Line(1) == "IPv6 is refused again: our table is laid again");
        const auto took = std::chrono::steady_clock::now() - released;
        if (took >= std::chrono::milliseconds(1500))
            std::fprintf(stderr, "laid again %lld ms after the other's table went\n",
                         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        NS_CHECK(took < std::chrono::milliseconds(1500));
        NS_CHECK(NftTable(kOurs) == laid && told.Count() == 2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
