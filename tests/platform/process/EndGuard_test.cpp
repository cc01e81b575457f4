// The end guard, each in a child of the test that the guard ends: by its
// deadlines whether or not the give-back returns, and within five seconds
// of the request by the program's own; every child that must end with us is
// killed first and none meant to outlive us, the line names the step that
// did not finish, and a normal end that finishes late still has the last
// word.
#include "platform/process/EndGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process/ChildProcess.h"
#include "platform/process/LiveChildren.h"
#include "tests/support/EndInChild.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadThatEnds.h"

namespace {

// A moment of the steady clock, which a forked child reads alike.
long long SteadyMs(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Whether `pid` has ended, or a SIGKILL is on its way to it: the kernel
// marks it pending in the kill itself, before the process can run again.
bool EndedOrKilled(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 && line.find_first_of("ZX", 6) == line.find_first_not_of(" \t", 6))
            return true;
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (pending & (1ull << (SIGKILL - 1))) return true;
        }
    }
    return false;
}

// The hard deadline kills what would outlive us otherwise: a service
// started from a thread that has ended (smart DNS's resolver, started by a
// connect's worker thread: the parent-death signal went with that thread)
// and the give-back's helper that never answers; a child meant to outlive
// the program (the installer, the URL launcher) still runs after the end.
// The line names the step that did not finish, with its helper.
TEST(EndGuard, TheHardDeadlineKillsWhatMustEndWithUsAndNothingMeantToOutliveUs) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    TempFolder folder("endguard");
    ASSERT_FALSE(folder.path().empty());
    // A stand-in for the resolver's helper that never answers; it tells
    // its pid first.
    const std::string helper = folder.path() + "/resolvectl";
    {
        std::ofstream script(helper);
        script << "#!/bin/sh\necho helper $$ >&2\nexec sleep 600\n";
    }
    chmod(helper.c_str(), 0755);
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    Ended ended = EndInChild(20, [&] {
        close(pids[0]);
        auto tell = [&](const char* name, long long value) {
            std::string line = std::string(name) + " " + std::to_string(value) + "\n";
            (void)!write(pids[1], line.data(), line.size());
        };
        RunOnThreadThatEnds([&] {
            platform::SpawnOptions service, beyond;
            service.lifetime = platform::ChildLifetime::kProgram;
            beyond.lifetime = platform::ChildLifetime::kBeyondProgram;
            tell("service", platform::SpawnProcess("/bin/sleep", {"sleep", "600"}, service));
            tell("beyond", platform::SpawnProcess("/bin/sleep", {"sleep", "600"}, beyond));
        });
        // The program's own deadlines, from the request on.
        CEndGuard guard(
            {[&] {
                 platform::SpawnOptions options;
                 options.stderrFd = pids[1];
                 platform::RunProcess(helper, {"resolvectl", "revert", "orvex1"}, options, nullptr, -1);
                 return true;
             },
             [] { return std::string("the resolver file"); },
             [] { return "the resolver file (" + platform::LiveHelpers() + ")"; }, nullptr, 5});
        tell("requested", SteadyMs(std::chrono::steady_clock::now()));
        guard.Request();
        for (;;) pause();
    });
    close(pids[1]);
    // Its four lines only: a child that outlived the end still holds the
    // pipe.
    std::string told;
    char ch;
    for (int lines = 0; lines < 4 && read(pids[0], &ch, 1) == 1;) {
        told += ch;
        if (ch == '\n') ++lines;
    }
    close(pids[0]);
    std::map<std::string, long long> pid;
    std::istringstream lines(told);
    for (std::string name, number; lines >> name >> number;) pid[name] = std::atoll(number.c_str());
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 5) << ended.status;
    // Timed from the request, on the steady clock the child read too: the
    // fork and the children's start before it are no part of the guard's.
    // After the hard deadline the guard only kills and writes its line; the
    // rest of the bound is room for a loaded machine.
    ASSERT_GT(pid["requested"], 0) << "told: " << told;
    const long long fromRequestMs = SteadyMs(ended.endedAt) - pid["requested"];
    EXPECT_GE(fromRequestMs, kEndHardMs) << "ended before the hard deadline";
    EXPECT_LT(fromRequestMs, kEndHardMs + 3000) << "the guard's end took long past its hard deadline";
    EXPECT_EQ(
        ended.said,
        "status: Ended at its deadline: the resolver file (resolvectl revert) did not finish; the resolver "
        "file not given back in time; the next start gives them back.\n");
    // Killed before the guard's _exit, so on their way out by now.
    for (const char* name : {"helper", "service"}) {
        SCOPED_TRACE(name);
        ASSERT_GT(pid[name], 0) << "not started; told: " << told;
        bool gone = GoneWithin(pid_t(pid[name]), 10000);
        if (!gone) kill(pid_t(pid[name]), SIGKILL);
        EXPECT_TRUE(gone) << name << " outlived the end";
    }
    // Whatever the guard killed, it killed in one pass before its _exit: a
    // kill of this one would be pending by now, or done.
    ASSERT_GT(pid["beyond"], 0) << "not started; told: " << told;
    bool stayed = !EndedOrKilled(pid_t(pid["beyond"]));
    kill(pid_t(pid["beyond"]), SIGKILL);
    EXPECT_TRUE(stayed) << "a child meant to outlive the program was killed at its end";
}

// An asked-for end that the window never finishes: the guard gives back,
// removes the run-time files, says so in one line and ends the process with
// the normal end's status, by its hard deadline whether or not the give-back
// returned (then the line names what was left, and the status is a failed
// end's even where the normal end's would be 0), and without waiting on a
// standard error that cannot take the line. A guard that goes before its
// deadline (the normal end finished) does nothing.
TEST(EndGuard, EndsAHeldEndByItsDeadline) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    struct Row {
        const char* name;
        bool giveBackReturns;
        bool stderrFull;         // a pipe nobody reads while the guard ends
        int status;              // the normal end's
        const char* stays;       // what stays once the give-back returned
        const char* atDeadline;  // the normal end's give-back step then, if any
        int want;                // the guard's
        std::string said;
    };
    const Row rows[] = {
        {"given back", true, false, 0, "", "", 0,
         "given back\nremoved\nstatus: Ended without the window, which did not answer: the network settings "
         "were given back.\n"},
        {"given back but the resolver file", true, false, 0, "the resolver file", "", 1,
         "given back\nremoved\nstatus: Ended without the window, which did not answer: the resolver file not "
         "given back.\n"},
        {"the normal end's give-back late, then something stays", true, false, 0, "the resolver file",
         "the resolver file (resolvectl revert)", 1,
         "given back\nremoved\nstatus: Ended at its deadline: the give-back did not finish in time (the "
         "resolver file (resolvectl revert)): the resolver file not given back.\n"},
        {"give-back never returns", false, false, 0, "", "", 1,
         "removed\nstatus: Ended without the window, which did not answer: routes, the resolver file not "
         "given back in time; the next start gives them back.\n"},
        {"standard error full", true, true, 7, "", "", 7, "given back\nremoved\n"},
    };
    constexpr int kDeadlineMs = 50, kHardDeadlineMs = 400;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int events[2];
        ASSERT_EQ(pipe(events), 0);
        Ended ended = EndInChild(10, [&] {
            close(events[0]);
            if (row.stderrFull) {
                int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK);
                char filler[4096];
                memset(filler, 'x', sizeof filler);
                while (write(own, filler, sizeof filler) > 0) {
                }
                while (write(own, filler, 1) > 0) {
                }
            }
            // Where the line cannot go, what the guard did goes elsewhere.
            int sayTo = row.stderrFull ? events[1] : 2;
            auto say = [sayTo](const char* text) { (void)!write(sayTo, text, strlen(text)); };
            {
                CEndGuard finished({[&] { return say("the finished end's give-back\n"), true; }, nullptr,
                                    nullptr, [&] { say("the finished end's removal\n"); }, 9},
                                   kDeadlineMs, kHardDeadlineMs);
                finished.Request();
            }
            std::atomic<bool> returned{false};
            CEndGuard held({[&] {
                                if (!row.giveBackReturns)
                                    for (;;) pause();
                                returned.store(true);
                                return say("given back\n"), true;
                            },
                            [&] {
                                return returned.load() ? std::string(row.stays)
                                                       : std::string("routes, the resolver file");
                            },
                            [&] { return returned.load() ? std::string() : std::string(row.atDeadline); },
                            [&] { say("removed\n"); }, row.status},
                           kDeadlineMs, kHardDeadlineMs);
            held.Request();
            for (;;) pause();
        });
        close(events[1]);
        const std::string& said = ended.said;
        std::string elsewhere = ReadUntilEnd(events[0]);
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == row.want) << ended.status;
        EXPECT_LT(ended.tookMs, kHardDeadlineMs + 2000);
        if (row.stderrFull) {
            EXPECT_EQ(elsewhere, row.said);
            EXPECT_EQ(said.find("status:"), std::string::npos) << "a line where it could not go";
        } else {
            EXPECT_EQ(said, row.said);
        }
    }
}

// The normal end finishes after the guard's deadline, while the guard's
// give-back still runs (it returns later, or never): the guard stands down.
// No line and no removal of the guard's, the normal end's own status, and
// its exit's flush (a line the child's standard output held in its buffer).
TEST(EndGuard, ANormalEndThatFinishesWhileTheGiveBackRunsHasTheLastWord) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    // The hard deadline far off: a normal end that waited it out would end
    // by the guard's _exit, with its status and line.
    constexpr int kDeadlineMs = 50, kHardDeadlineMs = 8000;
    for (bool giveBackReturns : {true, false}) {
        SCOPED_TRACE(giveBackReturns ? "the give-back returns after the normal end"
                                     : "the give-back never returns");
        Ended ended = EndInChild(20, [&] {
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            std::fputs("said before the end, out with the exit's flush\n", stdout);
            int entered[2], release[2];
            if (pipe(entered) != 0 || pipe(release) != 0) _exit(100);
            auto giveBack = [&] {
                (void)!write(entered[1], "e", 1);
                char byte;
                (void)!read(release[0], &byte, 1);
                return true;
            };
            auto guard = std::make_unique<CEndGuard>(
                CEndGuard::Ending{giveBack, [] { return std::string("routes"); }, nullptr,
                                  [] { (void)!write(2, "removed\n", 8); }, 7},
                kDeadlineMs, kHardDeadlineMs);
            guard->Request();
            // The deadline has passed: the guard's give-back runs.
            char byte;
            if (read(entered[0], &byte, 1) != 1) _exit(101);
            guard.reset();
            (void)!write(2, "the normal end finished\n", 24);
            if (giveBackReturns) (void)!write(release[1], "r", 1);
            std::exit(3);
        });
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 3) << ended.status;
        EXPECT_EQ(ended.said, "the normal end finished\n");
        EXPECT_EQ(ended.out, "said before the end, out with the exit's flush\n");
        EXPECT_LT(ended.tookMs, kHardDeadlineMs) << "the normal end waited out the hard deadline";
    }
}

// The end has one last line, whoever ends the process. The normal end says
// its last lines (SayLast) and is then held by something after them: the
// guard, whether its deadline comes after the lines, or while its give-back
// waits for the normal end's (as the real one waits for the disconnect's
// lock), says nothing and ends the process once they are out, with the
// normal end's status (a failed one's when something stays). Lines that
// come once the guard's end has begun are not said: its line is the last.
// Lines said before any end was asked (a disconnect while the program went
// on) stand nothing down.
TEST(EndGuard, TheEndsLastLineIsOneWhoeverEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    enum Moment { kBeforeTheRequest, kBeforeTheDeadline, kWhileTheGiveBackWaits, kOnceTheGuardsEndBegan };
    struct Row {
        const char* name;
        Moment moment;
        int deadlineMs;
        const char* stays;  // what the give-back leaves
        int want;           // the status; the normal end's is 0
        std::string said;
    };
    const std::string lines = "status: Disconnected!\n";
    const std::string guardsLine =
        "status: Ended without the window, which did not answer: the network settings were given back.\n";
    const Row rows[] = {
        {"said, then held before the deadline", kBeforeTheDeadline, 1000, "", 0, lines + "removed\n"},
        {"said while the guard's give-back waits for it", kWhileTheGiveBackWaits, 50, "", 0,
         lines + "removed\n"},
        {"said while the guard's give-back waits, something stays", kWhileTheGiveBackWaits, 50,
         "the resolver file", 1, lines + "removed\n"},
        {"said once the guard's end began", kOnceTheGuardsEndBegan, 50, "", 0, "removed\n" + guardsLine},
        {"said before any end was asked", kBeforeTheRequest, 50, "", 0, lines + "removed\n" + guardsLine},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Ended ended = EndInChild(20, [&] {
            int atDeadline[2], said[2];
            if (pipe(atDeadline) != 0 || pipe(said) != 0) _exit(100);
            auto sayLast = [&] {
                CEndGuard::SayLast([] { (void)!write(2, "status: Disconnected!\n", 22); });
                (void)!write(said[1], "s", 1);
            };
            CEndGuard guard({[&] {
                                 // The normal end's give-back holds what ours waits for.
                                 char byte;
                                 if (row.moment == kWhileTheGiveBackWaits) (void)!read(said[0], &byte, 1);
                                 return true;
                             },
                             [&] {
                                 // Asked once the guard's end has begun.
                                 if (row.moment == kOnceTheGuardsEndBegan) std::thread(sayLast).join();
                                 return std::string(row.stays);
                             },
                             [&] {
                                 // Nothing of the machine's runs in the normal end then.
                                 (void)!write(atDeadline[1], "d", 1);
                                 return std::string();
                             },
                             [] { (void)!write(2, "removed\n", 8); }, 0},
                            row.deadlineMs, row.deadlineMs + 300);
            if (row.moment == kBeforeTheRequest) sayLast();
            guard.Request();
            if (row.moment == kBeforeTheDeadline) sayLast();
            if (row.moment == kWhileTheGiveBackWaits) {
                std::thread([&] {
                    char byte;
                    if (read(atDeadline[0], &byte, 1) == 1) sayLast();
                }).detach();
            }
            // Held after its lines, for good.
            for (;;) pause();
        });
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == row.want) << ended.status;
        EXPECT_EQ(ended.said, row.said);
    }
}

// Lines the normal end claimed before the deadline take their time (a slow
// terminal): the guard starts no give-back of its own after them, and its
// quiet end waits until they are out, with the normal end's status.
TEST(EndGuard, ClaimedLastLinesAreWaitedForAndNoGiveBackFollowsThem) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    Ended ended = EndInChild(20, [] {
        CEndGuard guard({[] { return (void)!write(2, "the guard's give-back\n", 22), true; }, nullptr,
                         nullptr, [] { (void)!write(2, "removed\n", 8); }, 0},
                        50, 3000);
        guard.Request();
        CEndGuard::SayLast([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            (void)!write(2, "status: Disconnected!\n", 22);
        });
        // Held after its lines, for good.
        for (;;) pause();
    });
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
    EXPECT_EQ(ended.said, "status: Disconnected!\nremoved\n");
}

// The same hand-over in the test's own process, at every moment the normal
// end may finish (before the request, before the deadline, while the
// give-back runs): the guard stands down and never ends the process. Here
// the thread sanitizer sees the guard's threads too.
TEST(EndGuard, StandsDownWhateverMomentTheNormalEndFinishes) {
    enum Moment { kBeforeTheRequest, kBeforeTheDeadline, kWhileTheGiveBackRuns };
    for (Moment moment : {kBeforeTheRequest, kBeforeTheDeadline, kWhileTheGiveBackRuns}) {
        SCOPED_TRACE(moment);
        auto entered = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        std::atomic<int> removed{0};
        {
            const bool late = moment == kWhileTheGiveBackRuns;
            CEndGuard guard({[entered, released] {
                                 entered->set_value();
                                 released.wait();
                                 return true;
                             },
                             nullptr, nullptr, [&removed] { ++removed; }, 7},
                            late ? 20 : 60000, late ? 3000 : 120000);
            if (moment != kBeforeTheRequest) guard.Request();
            // The guard waits for its deadline by then.
            if (moment == kBeforeTheDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (late) {
                ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
                    << "the give-back never started";
            }
        }
        // Before the deadline no give-back starts, not even after the guard
        // stood down: once the guard is gone, only a give-back it started
        // still holds `entered`, or has set it.
        if (moment != kWhileTheGiveBackRuns) {
            EXPECT_EQ(entered.use_count(), 1)
                << "a give-back started though the normal end finished before the deadline";
            EXPECT_EQ(entered->get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
                << "a give-back ran though the normal end finished before the deadline";
        }
        // The give-back returns into a guard that is gone.
        release->set_value();
        EXPECT_EQ(removed.load(), 0);
    }
}

}  // namespace
