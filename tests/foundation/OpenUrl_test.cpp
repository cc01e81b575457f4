/*
 * Checks the URL opener. IsOpenableUrl accepts http and https addresses in either case, with a
 * host and without spaces, control characters or a leading dash. OpenUrl refuses to launch as root
 * when SUDO_UID and PKEXEC_UID are unset. Using a launcher script set through SetUrlLauncher, the
 * root-only tests check that the launcher runs as the desktop user with the address as its only
 * argument, and that it outlives both the thread that started it and KillLiveChildren.
 */
#include "foundation/OpenUrl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/LiveChildren.h"
#include "tests/support/EndInChild.h"
#include "tests/support/ThreadThatEnds.h"

TEST(OpenUrl, OnlyHttpAndHttpsAddressesWithoutSpacesOrControls) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://example.com/", true},
        {"https://example.com:8443/a?b=c#d", true},
        {"HTTPS://example.com", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://example.com/", false},
        {"example.com/path", false},
        {"http://exa mple.com/", false},
        {"http://example.com/\n--x", false},
        {"http://example.com/\x7f", false},
        {"-http://example.com/", false},
        {"http://", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOpenableUrl(c.url), c.ok) << c.url;
}

TEST(OpenUrl, LauncherRunsAsTheDesktopUserWithTheAddressAsOneArgument) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char dir[] = "/tmp/openurl-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    chmod(dir, 0777);
    std::string record = std::string(dir) + "/record";
    std::string launcher = std::string(dir) + "/launcher";
    {
        std::ofstream f(launcher);
        // The script writes its uid, argument count, first argument and HOME, separated by '|', to
        // a temporary file and then renames it, so the polling reader never sees a half-written
        // record.
        f << "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$(id -u)\" \"$#\" \"$1\" \"$HOME\" > " << record
          << ".tmp\nmv " << record << ".tmp " << record << "\n";
    }
    chmod(launcher.c_str(), 0755);
    SetUrlLauncher(launcher);

    // With neither variable set there is no desktop user to run as, so OpenUrl must refuse.
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
    EXPECT_FALSE(OpenUrl("http://example.com/")) << "never as root";

    setenv("SUDO_UID", "65534", 1);
    EXPECT_FALSE(OpenUrl("javascript:alert(1)"));
    ASSERT_TRUE(OpenUrl("http://example.com/x?q=1&r=2"));
    std::string got;
    // The launcher runs in the background, so the record is polled up to 500 times at 10 ms, about
    // five seconds.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream f(record);
        std::stringstream ss;
        ss << f.rdbuf();
        got = ss.str();
    }
    unsetenv("SUDO_UID");
    // Puts back the launcher that later tests expect.
    SetUrlLauncher("/usr/bin/xdg-open");
    // HOME, after the last '|', is left out; the rest shows uid 65534, one argument, and the whole
    // address, '&' included, passed unsplit.
    EXPECT_EQ(got.substr(0, got.rfind('|')), "65534|1|http://example.com/x?q=1&r=2");
    std::string cmd = std::string("rm -rf ") + dir;
    (void)!system(cmd.c_str());
}

// What the launcher opens is the person's to close: it outlives the thread
// that started it and the program's end (not among the children an end
// that cannot wait kills).
TEST(OpenUrl, TheLauncherOutlivesItsStartingThreadAndTheEnd) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char dir[] = "/tmp/openurl-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    chmod(dir, 0777);
    const std::string record = std::string(dir) + "/pid";
    const std::string launcher = std::string(dir) + "/launcher";
    // The launcher records its own pid, then exec replaces it with sleep, so that pid stays alive
    // for the liveness checks.
    std::ofstream(launcher) << "#!/bin/sh\necho $$ > " << record << ".tmp\nmv " << record << ".tmp " << record
                            << "\nexec sleep 60\n";
    chmod(launcher.c_str(), 0755);
    SetUrlLauncher(launcher);
    setenv("SUDO_UID", "65534", 1);
    bool opened = false;
    EXPECT_TRUE(RunOnThreadThatEnds([&] { opened = OpenUrl("http://example.com/"); }));
    unsetenv("SUDO_UID");
    SetUrlLauncher("/usr/bin/xdg-open");
    EXPECT_TRUE(opened);
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream(record) >> pid;
    }
    ASSERT_GT(pid, 0) << "the launcher never ran";
    // Checked once after the starting thread has ended, and again after KillLiveChildren has run.
    EXPECT_FALSE(GoneWithin(pid, 300)) << "the launcher died with the thread that started it";
    platform::KillLiveChildren();
    EXPECT_FALSE(GoneWithin(pid, 300)) << "the launcher was killed at the program's end";
    // Nothing else ends the sleeping launcher, so the test kills it.
    kill(pid, SIGKILL);
    std::string cmd = std::string("rm -rf ") + dir;
    (void)!system(cmd.c_str());
}
