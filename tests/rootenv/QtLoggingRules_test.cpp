// Root's Qt takes its logging rules from QtProject/qtlogging.ini in every
// folder XDG_CONFIG_DIRS names. Handed that variable (sudo -E), a user
// would decide what root logs: every debug line on, root's warnings off.
#include <gtest/gtest.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/desktop/RootEnvironment.h"
#include "tests/support/ChildReport.h"

namespace {

// A child that is given `configDirs` as XDG_CONFIG_DIRS, runs the sanitiser
// when `sanitise`, then builds the application object and reports what
// Qt's rules left on.
std::map<std::string, std::string> LoggingOfAChild(const std::string& configDirs, bool sanitise) {
    ChildReport child = RunInChild([&](std::string& out) {
        unsetenv("XAUTHORITY");  // root would copy it into the host's run folder
        unsetenv("QT_LOGGING_RULES");
        unsetenv("QT_LOGGING_CONF");
        setenv("XDG_CONFIG_DIRS", configDirs.c_str(), 1);
        if (sanitise) platform::UseRootsOwnEnvironment();
        int argc = 1;
        char name[] = "larkmoor-probe";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        // Debug lines are off in this category unless a rule turns them on.
        QLoggingCategory probe("larkmoor.probe", QtWarningMsg);
        out += std::string("probe-debug=") + (probe.isDebugEnabled() ? "on" : "off") + "\n";
        out += std::string("default-warning=") +
               (QLoggingCategory::defaultCategory()->isWarningEnabled() ? "on" : "off") + "\n";
        return 0;
    });
    EXPECT_TRUE(child.exitedWithZero) << child.text;
    return ParseReport(child.text);
}

}  // namespace

TEST(RootEnvironment, RootsQtObeysNoLoggingRulesOfTheUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char dir[] = "/tmp/larkmoor-qtrules-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string rules = std::string(dir) + "/QtProject";
    std::filesystem::create_directories(rules);
    std::ofstream(rules + "/qtlogging.ini") << "[Rules]\n*.debug=true\ndefault.warning=false\n";

    // Without the sanitiser Qt obeys them: the file is where Qt looks.
    auto given = LoggingOfAChild(dir, false);
    auto root = LoggingOfAChild(dir, true);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(given["probe-debug"], "on");
    EXPECT_EQ(given["default-warning"], "off");
    EXPECT_EQ(root["probe-debug"], "off");
    EXPECT_EQ(root["default-warning"], "on");
}
