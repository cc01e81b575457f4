#include "foundation/OpenUrl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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
        f << "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$(id -u)\" \"$#\" \"$1\" \"$HOME\" > " << record
          << ".tmp\nmv " << record << ".tmp " << record << "\n";
    }
    chmod(launcher.c_str(), 0755);
    SetUrlLauncher(launcher);

    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
    EXPECT_FALSE(OpenUrl("http://example.com/")) << "never as root";

    setenv("SUDO_UID", "65534", 1);
    EXPECT_FALSE(OpenUrl("javascript:alert(1)"));
    ASSERT_TRUE(OpenUrl("http://example.com/x?q=1&r=2"));
    std::string got;
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream f(record);
        std::stringstream ss;
        ss << f.rdbuf();
        got = ss.str();
    }
    unsetenv("SUDO_UID");
    SetUrlLauncher("/usr/bin/xdg-open");
    EXPECT_EQ(got.substr(0, got.rfind('|')), "65534|1|http://example.com/x?q=1&r=2");
    std::string cmd = std::string("rm -rf ") + dir;
    (void)!system(cmd.c_str());
}
