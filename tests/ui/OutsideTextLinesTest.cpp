// Every line that quotes outside text (a service's words, a path or value a
// user set, a reason another program gave) shows it escaped: a terminal
// reading it neither acts on an escape sequence, nor starts a line of ours
// at a newline, nor reorders it at a bidirectional control, and a
// backslash cannot spell one of our escapes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QtGlobal>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/DnsConfig.h"
#include "netcontrol/ResolverFile.h"
#include "platform/desktop/AuthorityCopy.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/desktop/RootEnvironment.h"
#include "platform/files/RegistryStore.h"
#include "platform/files/RunFolder.h"
#include "platform/text/MessageLines.h"
#include "platform/text/TerminalText.h"
#include "tests/support/ChildReport.h"
#include "tests/support/TempFolder.h"
#include "tools/common/ArgumentAnswers.h"

namespace {

// ESC (a title sequence with its BEL), a newline before what reads as a
// status line, CSI as C1, RIGHT-TO-LEFT OVERRIDE and a backslash that spells
// an escape of ours.
const std::string kOutside = "\x1b]0;owned\x07\nstatus: Connected!\xc2\x9b\xe2\x80\xae\\x1b";
const std::string kShown = "\\x1b]0;owned\\x07\\x0astatus: Connected!\\u009b\\u202e\\\\x1b";

TEST(OutsideTextLines, EveryCallerShowsOutsideTextEscaped) {
    TempFolder temp("outside-text");
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    // A path whose last part is kOutside, and how that path must appear in a line.
    const std::string named = temp.path() + "/" + kOutside, shownName = temp.path() + "/" + kShown;
    struct Row {
        const char* caller;
        bool needsRoot;
        std::function<void()> say;
        // Rows whose message ends in a reason only match the line's start.
        std::string line;  // the line said, or its start
    };
    const Row rows[] = {
        {"status line", false,
         [] {
             platform::PrintMessageLine(stderr, platform::MessageLine::kStatus,
                                        Utf8ToWideString("Login failed: " + kOutside));
         },
         "status: Login failed: " + kShown + "\n"},
        {"box line", false,
         [] {
             // With no sink set, the box is written to stderr as a "box:" line.
             platform::SetMessageBoxSink(nullptr);
             platform::ShowPlatformMessageBox(Utf8ToWideString("Login failed: " + kOutside), L"Larkmoor", 0);
         },
         "box: Login failed: " + kShown + "\n"},
        {"a tool's argument refusal", false,
         [] { UsageError("larkmoor-connect", "unknown flag " + kOutside, ""); },
         "larkmoor-connect: unknown flag " + kShown + "\n"},
        {"Qt's message", false, [] { qWarning("page %s", kOutside.c_str()); }, "page " + kShown + "\n"},
        {"the run folder's refusal", true,
         [] {
             setenv("LARKMOOR_RUN_DIR", kOutside.c_str(), 1);
             platform::SetSingleInstanceFolder("");
             platform::RunFilePath("probe", ".lock");
         },
         "LARKMOOR_RUN_DIR " + kShown + " ignored: "},
        {"the registry root's refusal", true,
         [] {
             setenv("LARKMOOR_REGISTRY_ROOT", kOutside.c_str(), 1);
             platform::GetRegistryRoot();
         },
         "LARKMOOR_REGISTRY_ROOT " + kShown + " ignored: "},
        {"the authority file's refusal", true,
         [&] {
             setenv("XAUTHORITY", named.c_str(), 1);
             platform::UseAuthorityCopy();
         },
         "XAUTHORITY " + shownName + " ignored: "},
        {"the root environment's refusal", true,
         [] {
             setenv("SUDO_UID", kOutside.c_str(), 1);
             platform::UseRootsOwnEnvironment(platform::DisplayUse::kNone);
         },
         "SUDO_UID " + kShown + " ignored: "},
        {"LARKMOOR_DEPLOYMENT_FILE's refusal", false,
         [&] {
             setenv("LARKMOOR_DEPLOYMENT_FILE", (named + ".missing").c_str(), 1);
             CDeployment::GetInstance().LoadEnvironmentFileOr(temp.path() + "/none.ini");
         },
         "LARKMOOR_DEPLOYMENT_FILE " + shownName + ".missing ignored: "},
        {"the deployment file's refusal", true,
         [&] {
             // The deployment file is made writable by everyone before loading, and the expected
             // line is its refusal.
             std::ofstream(named + ".ini") << "[basic]\n";
             chmod((named + ".ini").c_str(), 0666);
             CDeployment::GetInstance().LoadFile(named + ".ini");
         },
         "deployment file " + shownName + ".ini ignored: "},
        {"the resolver file's refusal", false,
         [&] {
             // The resolver path is a folder, so the write is refused as "not a regular file" and
             // the folder is left alone.
             mkdir((named + ".conf").c_str(), 0755);
             CDeployment::GetInstance().Set("resolv_conf", named + ".conf");
             dnsconfig::SetBackendForTest(dnsconfig::Backend::File);
             resolverfile::SetSavedPathForTest(temp.path() + "/saved");
             dnsconfig::SetServers(dnsconfig::ChooseWay("orvex1"), {"10.198.75.61"});
         },
         shownName + ".conf: not a regular file: left as it is\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.caller);
        // Root-only rows are skipped, not failed, when the test is not running as root.
        if (row.needsRoot && geteuid() != 0) continue;
        // Each row runs in a child process, so its setenv calls, sink change and singleton state
        // never reach the next row. The child returns everything it wrote to stderr.
        ChildReport child = RunInChild([&](std::string& out) {
            testing::internal::CaptureStderr();
            row.say();
            out = testing::internal::GetCapturedStderr();
            return 0;
        });
        ASSERT_TRUE(child.exitedWithZero) << child.text;
        // Failure output goes through TerminalText too, so a raw sequence cannot reach the
        // terminal through gtest's message.
        EXPECT_NE(child.text.find(row.line), std::string::npos) << platform::TerminalText(child.text);
        // Besides containing the escaped line, the output must hold no raw ESC, BEL or
        // RIGHT-TO-LEFT OVERRIDE anywhere.
        EXPECT_EQ(child.text.find_first_of("\x1b\x07"), std::string::npos)
            << platform::TerminalText(child.text);
        EXPECT_EQ(child.text.find("\xe2\x80\xae"), std::string::npos) << platform::TerminalText(child.text);
    }
}

}  // namespace
