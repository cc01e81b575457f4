// The end signals are read from the start: before an object of the
// window's takes the end over, a signal ends the process at once, wherever
// its main thread waits (a display that holds the start's connection);
// once one took it over, the signal goes to that object's `exit` alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process/ChildProcess.h"
#include "platform/process/EndSignals.h"
#include "ui/ShutdownNotices.h"

namespace {

const char kModeVariable[] = "LK_END_SIGNALS_MODE";

void Say(const char* line) { (void)!write(2, line, strlen(line)); }

void EndAtOnce() {
    Say("ended at once\n");
    _exit(0);
}

// In a child started from this program: the start as main makes it, then
// held, as a grabbed display holds Qt's connection.
void RunStart(const std::string& mode) {
    platform::ReadEndSignalsFromStart(&EndAtOnce);
    if (mode == "taken") {
        static auto* notices = new CShutdownNotices(
            [] {
                Say("the window's exit\n");
                _exit(3);
            },
            {});
        (void)notices;
    }
    Say("ready\n");
    for (;;) pause();
}

TEST(EndSignals, BeforeTheWindowTakesTheEndASignalEndsTheStartAtOnce) {
    if (const char* mode = getenv(kModeVariable)) return RunStart(mode);
    struct Case {
        const char* mode;
        const char* said;
        int status;
    } cases[] = {
        {"early", "ended at once\n", 0},
        {"taken", "the window's exit\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        platform::SpawnOptions options;
        options.inheritEnvironment = true;
        options.stderrFd = out[1];
        setenv(kModeVariable, c.mode, 1);
        pid_t start = platform::SpawnProcess(
            "/proc/self/exe",
            {"ui_tests", "--gtest_filter=EndSignals.BeforeTheWindowTakesTheEndASignalEndsTheStartAtOnce"},
            options);
        unsetenv(kModeVariable);
        close(out[1]);
        ASSERT_GT(start, 0);
        std::string said;
        char ch;
        while (said.find("ready\n") == std::string::npos && read(out[0], &ch, 1) == 1) said += ch;
        ASSERT_NE(said.find("ready\n"), std::string::npos) << said;
        kill(start, SIGTERM);
        int status = 0;
        bool ended = platform::WaitProcess(start, 5000, &status);
        if (!ended) platform::StopChild(start, 0);
        ASSERT_TRUE(ended) << "a signal during the start did not end it";
        said.clear();
        while (read(out[0], &ch, 1) == 1) said += ch;
        close(out[0]);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    }
}

}  // namespace
