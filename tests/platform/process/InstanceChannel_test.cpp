// The window's socket goes with the program however it ends: exit() (as
// Qt ends the program when its display goes), the window's own end
// (Stop), an end that removes the run files before _exit (the guard's,
// Qt's fatal path, a signal at the start), and a kill, after which the next start finds it stale and
// removes it, while a socket an instance still accepts on stays.
#include "platform/process/InstanceChannel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/RunFolder.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/RunFiles.h"
#include "tests/support/ChildReport.h"
#include "tests/support/TempFolder.h"

namespace {

const char kName[] = "channel-test";
const char kModeVariable[] = "LK_CHANNEL_HOLDER_MODE";
const char kFolderVariable[] = "LK_CHANNEL_HOLDER_FOLDER";

bool IsSocket(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The holder, in a child started from this program: opens the channel,
// says so on stderr (stdout carries the test runner's own lines), then
// ends as its mode says.
void RunHolder(const std::string& mode) {
    platform::SetSingleInstanceFolder(getenv(kFolderVariable));
    // Never stopped nor destroyed, as the program's window's server is not
    // when the display's end makes Qt call exit().
    static auto* server = new platform::InstanceChannelServer;
    if (!server->Start(kName, [](const std::string&) {})) std::_Exit(3);
    (void)!write(2, "ready\n", 6);
    if (mode == "exit") std::exit(1);
    if (mode == "stop") {
        server->Stop();
        _exit(0);
    }
    if (mode == "remove") {
        platform::RemoveOwnRunFiles();
        _exit(0);
    }
    for (;;) pause();  // "kill": until SIGKILL
}

TEST(InstanceChannel, TheSocketGoesWithTheProgramHoweverItEnds) {
    if (const char* mode = getenv(kModeVariable)) return RunHolder(mode);
    TempFolder run("channel");
    platform::SetSingleInstanceFolder(run.path());
    const std::string path = platform::RunFilePath(kName, ".sock");
    for (const char* mode : {"exit", "stop", "remove", "kill"}) {
        SCOPED_TRACE(mode);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        setenv(kModeVariable, mode, 1);
        setenv(kFolderVariable, run.path().c_str(), 1);
        platform::SpawnOptions options;
        options.inheritEnvironment = true;
        options.stderrFd = out[1];
        pid_t holder = platform::SpawnProcess(
            "/proc/self/exe",
            {"platform_tests", "--gtest_filter=InstanceChannel.TheSocketGoesWithTheProgramHoweverItEnds"},
            options);
        close(out[1]);
        unsetenv(kModeVariable);
        ASSERT_GT(holder, 0);
        std::string said;
        char c;
        while (said.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) said += c;
        EXPECT_NE(said.find("ready\n"), std::string::npos) << said;
        close(out[0]);
        if (std::string(mode) == "kill") {
            EXPECT_TRUE(IsSocket(path));
            EXPECT_FALSE(platform::RemoveStaleInstanceChannel(kName));  // it still accepts
            EXPECT_TRUE(IsSocket(path));
            kill(holder, SIGKILL);
        }
        int status = 0;
        ASSERT_TRUE(platform::WaitProcess(holder, 30000, &status));
        if (std::string(mode) == "kill") {
            ASSERT_TRUE(IsSocket(path)) << "a killed holder cannot remove its socket";
            EXPECT_TRUE(platform::RemoveStaleInstanceChannel(kName));  // the next start's clean-up
        } else {
            EXPECT_TRUE(WIFEXITED(status)) << status;
        }
        EXPECT_FALSE(IsSocket(path));
        EXPECT_FALSE(platform::SendInstanceCommand(kName, "activate"));
    }
    unsetenv(kFolderVariable);
    platform::SetSingleInstanceFolder("");
}

// The running instance hears "activate" from a second start of the same
// user; another user is not heard.
TEST(InstanceChannel, TheSameUserIsHeardAndAnotherIsNot) {
    TempFolder run("heard");
    chmod(run.path().c_str(), 0755);  // the other user reaches the socket: only its own guards keep them out
    platform::SetSingleInstanceFolder(run.path());
    {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> heard;
        platform::InstanceChannelServer server;
        ASSERT_TRUE(server.Start("Orvex_WND_Class_150213", [&](const std::string& command) {
            std::lock_guard<std::mutex> lock(m);
            heard.push_back(command);
            cv.notify_all();
        }));
        EXPECT_TRUE(RunInChild([](std::string&) {
                        return platform::SendInstanceCommand("Orvex_WND_Class_150213", "quit") ? 0 : 1;
                    }).exitedWithZero);
        EXPECT_TRUE(RunInChild([](std::string&) {
                        if (setuid(65534) != 0) return 2;
                        return platform::SendInstanceCommand("Orvex_WND_Class_150213", "quit") ? 1 : 0;
                    }).exitedWithZero);
        EXPECT_TRUE(platform::SendInstanceCommand("Orvex_WND_Class_150213", "activate"));
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() >= 2; });
        EXPECT_EQ(heard, (std::vector<std::string>{"quit", "activate"}));
    }
    EXPECT_FALSE(platform::SendInstanceCommand("Orvex_WND_Class_150213", "activate"));
    platform::SetSingleInstanceFolder("");
}

}  // namespace
