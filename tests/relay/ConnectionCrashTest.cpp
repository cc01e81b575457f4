// Faults on relay connection threads: an exception ends only its own
// connection; a stack overflow is reported like any other crash, the thread
// running the report on its own alternate signal stack.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "foundation/CrashReporter.h"
#include "foundation/FreePortSearch.h"
#include "relay/Listener.h"
#include "tests/relay/RelayTestSupport.h"

namespace {

volatile int g_never = -1;

// Each frame keeps a buffer the compiler cannot drop, and the recursion has
// an exit it cannot prove is never taken.
__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth == g_never) return 0;
    return Recurse(depth + 1) + frame[0];
}

void OverflowingConnection(int) { Recurse(0); }

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void ThrowingConnection(int sock) {
    close(sock);
    throw std::bad_alloc();
}

TEST(ConnectionCrash, AnExceptionEndsOnlyItsConnection) {
    CListener listener;
    uint16_t port = listener.Listen(FindFreeTcpPort());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(listener.Start(ThrowingConnection));
    for (int i = 0; i < 3; ++i) {
        int c = relaytest::ConnectLoopback(port);
        ASSERT_NE(c, -1);
        EXPECT_TRUE(relaytest::ReadToEnd(c).empty());
        close(c);
    }
    for (int i = 0; i < 500 && CListener::ThreadCount() != 0; ++i) usleep(10 * 1000);
    EXPECT_EQ(CListener::ThreadCount(), 0u);  // every thread unregistered
    EXPECT_TRUE(listener.IsListening());
    listener.Stop();
}

TEST(ConnectionCrash, UnboundedRecursionOnAConnectionThreadWritesBothReportFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this body again from the top: it takes
    // the parent's folder from the environment.
    const char* inherited = getenv("LARKMOOR_CRASH_TEST_DIR");
    char tmpl[] = "/tmp/lk-relay-crash-XXXXXX";
    const std::string dir = inherited ? inherited : mkdtemp(tmpl);
    if (!inherited) {
        ASSERT_EQ(mkdir((dir + "/log").c_str(), 0700), 0);
        setenv("LARKMOOR_CRASH_TEST_DIR", dir.c_str(), 1);
    }

    EXPECT_EXIT(
        {
            SetCrashReportFolder(dir.c_str());
            InstallCrashHandler();
            static CListener listener;
            uint16_t port = listener.Listen(FindFreeTcpPort());
            if (port == 0 || !listener.Start(OverflowingConnection)) _exit(2);
            int c = relaytest::ConnectLoopback(port);
            if (c == -1) _exit(3);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGSEGV), "");

    unsetenv("LARKMOOR_CRASH_TEST_DIR");
    std::vector<std::string> files = Files(dir + "/log");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Dump-V\d+\.\d+\.\d+-T\d{8}-\d{6}-P\d+-T\d+\.dmp)")))
        << files[0];
    EXPECT_TRUE(
        std::regex_match(files[1], std::regex(R"(ERRORLOG-V\d+\.\d+\.\d+-T\d{8}-\d{6}-P\d+-T\d+\.LOG)")))
        << files[1];
    // The crashing thread is not the process's main thread.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(files[1], m, std::regex(R"(-P(\d+)-T(\d+)\.LOG)")));
    EXPECT_NE(m[1].str(), m[2].str());
    std::filesystem::remove_all(dir);
}

}  // namespace
