// The watch over our IPv6 table, in namespaces of the test's own: it lays
// a table without the owner flag again when another program takes it away:
// one change or a burst of them, a change landing between its lay and its
// look, lost announcements, a look that fails, a look on its timer, a lay
// refused until its cause is gone. The tests wait for what the watch does
// (a line, a look, the table whole again), not for a time: "nothing
// happened" is shown by looks that came after, and a bound on time is one
// the watch keeps by its own clock (its back-off), checked against what
// was measured, so a machine with every core busy passes as an idle one.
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
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nftables/Ipv6RejectTable.h"
#include "platform/nftables/Ipv6RejectTableWatch.h"
#include "tests/platform/nftables/Ipv6RejectTableSupport.h"
#include "tests/support/IpTool.h"
#include "tests/support/NftTool.h"
#include "tests/support/OwnNetNamespace.h"
#include "tests/support/ToldLines.h"

namespace {

using namespace ipv6_reject_table_test;
using Clock = std::chrono::steady_clock;

// Lines the watch told, waited for as they come.
using Told = ToldLines;

// The watch's look at our table: nf_tables' own answer unless `answer`
// gives one in its place (none: nf_tables is asked), and `after` once
// nf_tables answered, each given the look's number from 0. Each look's
// start is kept, and a test can wait for a number of them.
class ScriptedLook {
public:
    std::function<std::optional<platform::TablePresence>(int look, std::string* why)> answer;
    std::function<void(int look, platform::TablePresence seen, const platform::NftTableContent& content)>
        after;

    // A watch's options asking this look, on a timer of this period. The
    // look outlives the watch.
    platform::Ipv6RejectTableWatch::Options Options(int lookEveryMs) {
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = lookEveryMs;
        options.look = [this](platform::NftTableContent* content, std::string* why) {
            const int n = Began();
            if (answer)
                if (std::optional<platform::TablePresence> instead = answer(n, why)) return *instead;
            platform::TablePresence seen = m_look.Ipv6Table(platform::kOurIpv6TableName, content, why);
            if (after) after(n, seen, *content);
            return seen;
        };
        return options;
    }

    int Looks() {
        std::lock_guard<std::mutex> hold(m_lock);
        return int(m_starts.size());
    }
    // Waits until n looks have begun; false when they did not come.
    bool Until(int n) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_began.wait_for(hold, kHangBound, [&] { return int(m_starts.size()) >= n; });
    }
    // When look n began.
    Clock::time_point Start(int n) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_starts.at(size_t(n));
    }

private:
    int Began() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_starts.push_back(Clock::now());
        m_began.notify_all();
        return int(m_starts.size()) - 1;
    }

    platform::NftablesLook m_look;
    std::mutex m_lock;
    std::condition_variable m_began;
    std::vector<Clock::time_point> m_starts;
};

// The first look, from look `from` on, that did not find another program's
// owned table holding our name: -1 until one has.
struct FirstFree {
    std::atomic<int> from{0};
    std::atomic<int> look{-1};
    // Watches what `scripted` finds, our table's socket being `table`'s.
    void Follow(ScriptedLook* scripted, platform::Ipv6RejectTable* table) {
        scripted->after = [this, table](int n, platform::TablePresence seen,
                                        const platform::NftTableContent& content) {
            const bool anothers = seen == platform::TablePresence::kPresent && content.owner != 0 &&
                                  content.owner != table->Port();
            int none = -1;
            if (!anothers && n >= from) look.compare_exchange_strong(none, n);
        };
    }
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

// Waits until the table is listed as `laid`; false when it was not.
bool WholeAgain(const std::string& laid) {
    const auto end = Clock::now() + kHangBound;
    for (;;) {
        if (NftTable(kOurs) == laid) return true;
        if (Clock::now() >= end) return false;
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
            NS_CHECK(WholeAgain(laid));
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
            ScriptedLook look;
            platform::Ipv6RejectTableWatch watch(look.Options(100));
            NS_CHECK(watch.Start(&table, told.Teller()));
            NS_CHECK(told.Line(0) == "IPv6 refusal laid again: our table is not as laid");
            NS_CHECK(WholeAgain(laid));
            // Ten looks on the timer, each finding what it laid; the last
            // began once the one before had ended, lay included.
            NS_CHECK(look.Until(look.Looks() + 10));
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
        // The look is made again, and fails again: once the second of those
        // has begun, the first has ended, having laid nothing and said
        // nothing.
        NS_CHECK(look.Until(look.Looks() + 2));
        NS_CHECK(told.Count() == 1);
        NS_CHECK(NftTable(kOurs).find("reject") == std::string::npos);
        failing = false;
        NS_CHECK(
            Starts(told.Line(1), "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
        NS_CHECK(WholeAgain(laid));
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
        look.after = [&](int n, platform::TablePresence, const platform::NftTableContent&) {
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
        NS_CHECK(WholeAgain(laid));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A change that comes with no announcement is found by the look on the
// timer: here a look that finds no table (as after another socket's owned
// table of our name went with its socket), once. Looks on the timer that
// find the table as laid say nothing; the one that finds it gone lays it
// again at once, said as not as laid.
TEST(Ipv6RejectTable, WatchLooksOnItsTimer) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<bool> gone{false};
        std::atomic<int> goneAt{-1};
        ScriptedLook look;
        look.answer = [&](int n, std::string*) -> std::optional<platform::TablePresence> {
            if (!gone.exchange(false)) return std::nullopt;
            goneAt = n;
            return platform::TablePresence::kAbsent;
        };
        Told told;
        std::atomic<int> looksAtLine{-1};
        platform::Ipv6RejectTableWatch watch(look.Options(200));
        NS_CHECK(watch.Start(&table, [&, tell = told.Teller()](const std::string& line) {
            if (looksAtLine < 0) looksAtLine = look.Looks();
            tell(line);
        }));
        // The start's look and two on the timer, with nothing announced: the
        // second has ended once a third has begun.
        NS_CHECK(look.Until(4) && told.Count() == 0);
        gone = true;
        NS_CHECK(told.Line(0) == "IPv6 refusal laid again: our table is not as laid");
        // Said after the look that found it gone and the one after its lay.
        if (looksAtLine != goneAt + 2)
            std::fprintf(stderr, "said at look %d, gone at %d\n", int(looksAtLine), int(goneAt));
        NS_CHECK(goneAt >= 3 && looksAtLine == goneAt + 2);
        NS_CHECK(WholeAgain(laid) && told.Count() == 1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// 300 flushes of our table by as many nft runs, with no pause: the table
// is whole again after them, and the lines stayed few (three a second and a
// count, for each second from the burst's start until a change of another
// kind after it is said). Then 300 in one nft session, faster than the
// lays' gap: the lays stay 50 ms apart.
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
        const auto began = Clock::now();
        for (int i = 0; i < 300; ++i) NS_CHECK(Nft("flush table " + kOurs));
        NS_CHECK(WholeAgain(laid));
        // Its line comes after every line of the burst: a count still owed
        // is said before it, or is the line that names it.
        NS_CHECK(Nft("delete chain " + kOurs + " output"));
        const std::string marker = "a chain of our table was removed by nft (pid ";
        size_t n = 0;
        for (std::string line = told.Line(0); !Has(line, marker); line = told.Line(++n))
            NS_CHECK(Starts(line, "IPv6 refusal laid again: rules of our table were removed by nft (pid ") ||
                     Starts(line, "IPv6 refusal laid again "));
        const auto spanned = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
        // Four a second at most (three, and a count), in each second begun
        // since the one the watch's lines were in when the burst began.
        const size_t bound = 4 * (size_t(spanned.count()) + 2);
        if (n + 1 > bound) std::fprintf(stderr, "%zu lines in %lld s\n", n + 1, (long long)spanned.count());
        NS_CHECK(n + 1 <= bound);
        NS_CHECK(WholeAgain(laid));

        // 300 flushes in one nft session, as fast as it sends them: the
        // lays stay 50 ms apart, however many flushes come between.
        std::string flushes;
        for (int i = 0; i < 300; ++i) flushes += "flush table " + kOurs + "\n";
        const int laysBefore = lays;
        const auto fastBegan = Clock::now();
        NftSession fast;
        NS_CHECK(fast.Say(flushes) && fast.End());
        NS_CHECK(WholeAgain(laid));
        const int fastLays = lays - laysBefore;
        const int fastMs =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - fastBegan).count());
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
        NS_CHECK(WholeAgain(laid) && lays == 2);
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
        NS_CHECK(WholeAgain(laid) && lays == 2);
        // And the next flush of the table is answered as well.
        NS_CHECK(Nft("flush table " + kOurs));
        NS_CHECK(
            Starts(told.Line(2), "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
        NS_CHECK(WholeAgain(laid));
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
        // No look on the timer: each look is a try.
        ScriptedLook look;
        FirstFree free;
        free.Follow(&look, &table);
        Told told;
        std::atomic<int> looksAtLine{-1};
        platform::Ipv6RejectTableWatch watch(look.Options(3600 * 1000));
        NS_CHECK(watch.Start(
            &table,
            [&, tell = told.Teller()](const std::string& line) {
                if (looksAtLine < 0) looksAtLine = look.Looks();
                tell(line);
            },
            &failure));
        // The start's look and three tries, each met by the other's table,
        // said nothing.
        NS_CHECK(look.Until(4) && free.look < 0);
        NS_CHECK(told.Count() == 0 && !Has(NftTable(kOurs), "chain output"));
        NS_CHECK(theirs.End());
        NS_CHECK(
            told.Line(0) ==
            "IPv6 refusal laid now that its name is free: our packet-filter table holds nf_tables' owner "
            "flag: no other program can change or remove it while connected");
        // Laid by the try after the first look that found the name free, or
        // by the one whose look came just before it was.
        if (looksAtLine > free.look + 2)
            std::fprintf(stderr, "said at look %d, free at %d\n", int(looksAtLine), int(free.look));
        NS_CHECK(free.look >= 4 && looksAtLine <= free.look + 2);
        NS_CHECK(table.Held() && table.Owned() && Has(NftTable(kOurs), "chain output") &&
                 UdpSend("2001:db8:5::1") == EPERM);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A start whose own look gets no answer starts all the same, lays nothing
// blind, and takes what its first answered look finds: our own lay as its
// own (said nothing; what another program does to it next is what is
// said), or, with another program's owned table holding our name, lays
// ours once that table is gone.
TEST(Ipv6RejectTable, WatchStartsWhenItsStartsLookIsNotAnswered) {
    for (const bool theirs : {false, true}) {
        SCOPED_TRACE(theirs ? "another program's table held" : "our table laid");
        int rc = RunInOwnNetNamespace([theirs]() -> int {
            NftSession other;
            // Ours laid without the owner flag, so that another program can
            // change it.
            platform::Ipv6RejectTable table(theirs ? platform::Ipv6RejectTable::Options{} : OwnerRefused());
            std::string failure;
            if (theirs) {
                NS_CHECK(Ip("link add lkv0 type veth peer name lkv1") && Ip("link set lkv1 up") &&
                         Ip("link set lkv0 up") && Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                         Ip("-6 neigh add fd00:77::1 lladdr 02:00:00:00:77:01 dev lkv0 nud permanent") &&
                         Ip("-6 route add default via fd00:77::1"));
                NS_CHECK(other.Say("add table " + kOurs + " { flags owner ; }\n"));
                NS_CHECK(Within5s([] { return Has(NftTable(kOurs), "flags owner"); }));
                NS_CHECK(!table.Lay(&failure) && !table.Held());
            } else {
                NS_CHECK(LaidBesideOwnPrefix(&table));
            }
            const std::string laid = NftTable(kOurs);
            ScriptedLook look;
            look.answer = [](int n, std::string* why) -> std::optional<platform::TablePresence> {
                if (n > 0) return std::nullopt;
                *why = "no answer";
                return platform::TablePresence::kCouldNotLook;
            };
            Told told;
            platform::Ipv6RejectTableWatch watch(look.Options(3600 * 1000));
            NS_CHECK(watch.Start(&table, told.Teller(), &failure));
            NS_CHECK(look.Until(2));
            if (theirs) {
                NS_CHECK(other.End());
                NS_CHECK(Starts(told.Line(0), "IPv6 refusal laid now that its name is free: "));
                NS_CHECK(table.Held() && Has(NftTable(kOurs), "chain output") &&
                         UdpSend("2001:db8:5::1") == EPERM);
            } else {
                NS_CHECK(Nft("flush table " + kOurs));
                NS_CHECK(Starts(told.Line(0),
                                "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
                NS_CHECK(WholeAgain(laid));
            }
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// A lay that fails is tried again until its cause is gone, said once when
// the refusal is not in force and once when it is again: here a table of
// our name that another netlink socket laid with nf_tables' owner flag (the
// kernel removes it, unannounced, when that socket closes). With no look on
// the timer, only the tries lay it again; each waits longer than the one
// before, from a quarter of a second up to a second, and no longer: the
// waits between the tries' looks are at least those, and the last two less
// than twice a second. The try after the first look that finds the name
// free lays the table again.
TEST(Ipv6RejectTable, WatchTriesAFailedLayAgainUntilItsCauseIsGone) {
    int rc = RunInOwnNetNamespace([&]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        ScriptedLook look;
        FirstFree free;
        free.from = std::numeric_limits<int>::max();  // set once the other's table is let go
        free.Follow(&look, &table);
        Told told;
        std::atomic<int> looksAtLine{-1};
        platform::Ipv6RejectTableWatch watch(look.Options(3600 * 1000));
        NS_CHECK(watch.Start(&table, [&, tell = told.Teller()](const std::string& line) {
            looksAtLine = look.Looks();
            tell(line);
        }));
        // In one transaction, so our lay never comes between.
        NftSession session;
        NS_CHECK(session.Say("delete table " + kOurs + "; add table " + kOurs + " { flags owner ; }\n"));
        const std::string failed = told.Line(0);
        // The look of the try that failed.
        const int failedAt = looksAtLine - 1;
        if (failed.find("is another program's: it was laid with nf_tables' owner flag by netlink port ") ==
            std::string::npos)
            std::fprintf(stderr, "said: %s\n", failed.c_str());
        NS_CHECK(Starts(failed, "IPv6 is not refused: our table was removed and added anew by nft (pid ") &&
                 failed.find("; laying our table again failed: a table of our name (" + kOurs +
                             ") is another program's: it was laid with nf_tables' owner flag by netlink "
                             "port ") != std::string::npos);
        const std::chrono::milliseconds waits[] = {std::chrono::milliseconds(250),
                                                   std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                   std::chrono::seconds(1), std::chrono::seconds(1)};
        NS_CHECK(look.Until(failedAt + 1 + 5));
        for (int i = 0; i < 5; ++i) {
            const auto gap = look.Start(failedAt + 1 + i) - look.Start(failedAt + i);
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
            if (gap < waits[i] || (i >= 3 && gap >= 2 * waits[i]))
                std::fprintf(stderr, "try %d came %lld ms after the one before\n", i + 1, ms);
            NS_CHECK(gap >= waits[i]);
            NS_CHECK(i < 3 || gap < 2 * waits[i]);
        }
        NS_CHECK(told.Count() == 1);
        free.from = look.Looks();
        NS_CHECK(session.End());
        NS_CHECK(told.Line(1) == "IPv6 is refused again: our table is laid again");
        if (looksAtLine > free.look + 2)
            std::fprintf(stderr, "said at look %d, free at %d\n", int(looksAtLine), int(free.look));
        NS_CHECK(free.look >= 0 && looksAtLine <= free.look + 2);
        NS_CHECK(NftTable(kOurs) == laid && told.Count() == 2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
