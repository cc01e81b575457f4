// The smart-DNS controller against real files and the real resolver: the
// test writes its own templates (the resolver on a free loopback port) into
// a temporary program folder and lets the controller generate into a
// temporary configuration folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/ConnectionSystem.h"
#include "netcontrol/UnboundController.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/LiveChildren.h"
#include "tests/support/ChildReport.h"
#include "tests/support/DnsAnswer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/SyscallRefusal.h"
#include "tests/support/ThreadThatEnds.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    chmod(p.c_str(), 0644);
}

// `more`: lines added to the server's settings.
std::string ServiceTemplate(uint16_t port, const std::string& more = "") {
    return "server:\n" + more +
           "    interface: 127.0.0.1\n"
           "    port: " +
           std::to_string(port) +
           "\n"
           "    so-reuseport: no\n"
           "    do-ip6: no\n"
           "    directory: \"<@-directory-@>\"\n"
           "    chroot: \"\"\n"
           "    pidfile: \"\"\n"
           "    use-syslog: no\n"
           "    module-config: \"iterator\"\n"
           "include: \"<@-forward-zone-file-@>\"\n"
           "forward-zone:\n"
           "    name: \".\"\n"
           "    forward-addr: <@-forward-addr1-@>\n"
           "    forward-addr: <@-forward-addr2-@>\n";
}

const char kZoneTemplate[] =
    "forward-zone:\n"
    "    name: \"cn.\"\n"
    "    forward-addr: <@-forward-addr1-@>\n"
    "    forward-addr: <@-forward-addr2-@>\n";

// A loopback port free for both UDP and TCP (the resolver binds both).
uint16_t FreeResolverPort() { return loopback::FreePort(SOCK_DGRAM); }

// Whether something holds the UDP port on 127.0.0.1: a bind to it fails.
bool PortTaken(uint16_t port) {
    sockaddr_in a = loopback::Address(port);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool failed = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(s);
    return failed;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// Whether the resolver on 127.0.0.1:port answers a question for
// localhost's address, which it answers itself, within ms.
bool AnswersLocalhost(uint16_t port, int ms) {
    return dns_answer::Answers("127.0.0.1", port, "localhost", ms);
}

// Until the process has gone (it is not our child, so it cannot be waited for).
bool GoneWithin(pid_t pid, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Alive(pid)) {
        std::string state;
        std::ifstream("/proc/" + std::to_string(pid) + "/stat") >> state >> state >> state;
        if (state == "Z") return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether a resolver a kill left, which is this test process's child all
// along, went within 3 s; reaped either way, killed first when it did not,
// so that a failing row leaves no resolver running.
bool GoneAndReaped(pid_t orphan) {
    const bool gone = GoneWithin(orphan, 3000);
    if (!gone) kill(orphan, SIGKILL);
    waitpid(orphan, nullptr, gone ? WNOHANG : 0);
    return gone;
}

class UnboundControllerTest : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/lk-unbound-XXXXXX";
        root_ = mkdtemp(tmpl);
        program_ = root_ / "program";
        templates_ = program_ / "unbound";
        conf_ = root_ / "conf";
        fs::create_directories(templates_ / "forward-zone");
        chmod(program_.c_str(), 0755);
        chmod(templates_.c_str(), 0755);
        chmod((templates_ / "forward-zone").c_str(), 0755);
        port_ = FreeResolverPort();
        WriteFile(templates_ / "template-service.conf", ServiceTemplate(port_));
        WriteFile(templates_ / "forward-zone" / "template.china-list.conf", kZoneTemplate);
        SetForwarders("192.0.2.1", "192.0.2.2", "198.51.100.1", "198.51.100.2");
    }

    void TearDown() override {
        if (CUnboundController* c = controller_) {
            c->Stop();
            CUnboundController::DestroyInstance();
            controller_ = nullptr;
        }
        CDeployment& d = CDeployment::GetInstance();
        for (const auto& k : CDeployment::Keys()) d.Set(k.name, k.defaultValue);
        fs::remove_all(root_);
    }

    void SetForwarders(const std::string& m1, const std::string& m2, const std::string& z1,
                       const std::string& z2) {
        CDeployment& d = CDeployment::GetInstance();
        d.Set(deployment::kSmartDnsForwarder1, m1);
        d.Set(deployment::kSmartDnsForwarder2, m2);
        d.Set(deployment::kSmartDnsZoneForwarder1, z1);
        d.Set(deployment::kSmartDnsZoneForwarder2, z2);
    }

    // A fresh controller (forwarders are read at construction).
    CUnboundController* Controller(const fs::path& conf) {
        if (controller_) {
            controller_->Stop();
            CUnboundController::DestroyInstance();
        }
        controller_ = CUnboundController::GetInstance();
        controller_->SetConfigDirectory(conf.string());
        controller_->SetDirectory(Utf8ToWideString(program_.string().c_str()));
        return controller_;
    }
    CUnboundController* Controller() { return Controller(conf_); }

    fs::path root_, program_, templates_, conf_;
    uint16_t port_ = 0;
    CUnboundController* controller_ = nullptr;
};

// Each case prepares the folders, runs the controller's step and checks the
// files that result.
struct FileCase {
    const char* name;
    std::function<void(UnboundControllerTest&)> prepare;
    std::function<bool(CUnboundController*)> step;
    bool result;
    std::function<void(UnboundControllerTest&)> check;
    const char* failure = "";  // what Failure() says, in part
};

TEST_F(UnboundControllerTest, ConfigurationFilesEdgeCases) {
    auto writeConfigs = [](CUnboundController* c) { return c->WriteConfigs(); };
    const FileCase cases[] = {
        {"placeholders filled, empty second forwarders repeat the first",
         [](UnboundControllerTest& t) {
             t.SetForwarders("192.0.2.1", "", "198.51.100.1", "");
             t.Controller();
         },
         writeConfigs, true,
         [](UnboundControllerTest& t) {
             // The resolver works in the configuration folder: its paths
             // are relative to it, the folder's name nowhere.
             std::string service = ReadFile(t.conf_ / "service.conf");
             EXPECT_NE(service.find("directory: \".\""), std::string::npos);
             EXPECT_NE(service.find("include: \"forward-zone/forward-zone.conf\""), std::string::npos);
             EXPECT_NE(service.find("forward-addr: 192.0.2.1\n    forward-addr: 192.0.2.1\n"),
                       std::string::npos);
             EXPECT_EQ(ReadFile(t.conf_ / "forward-zone/forward-zone.conf"),
                       "forward-zone:\n    name: \"cn.\"\n    forward-addr: 198.51.100.1\n"
                       "    forward-addr: 198.51.100.1\n");
         }},
        {"an existing forward zone is used unchanged although the template changed",
         [](UnboundControllerTest& t) {
             fs::create_directories(t.conf_ / "forward-zone");
             WriteFile(t.conf_ / "forward-zone/forward-zone.conf", "old zone\n");
             WriteFile(t.templates_ / "forward-zone/template.china-list.conf",
                       "new zone <@-forward-addr1-@>\n");
         },
         writeConfigs, true,
         [](UnboundControllerTest& t) {
             EXPECT_EQ(ReadFile(t.conf_ / "forward-zone/forward-zone.conf"), "old zone\n");
         }},
        {"a template without placeholders is copied unchanged",
         [](UnboundControllerTest& t) {
             WriteFile(t.templates_ / "template-service.conf", "server:\n  verbosity: 1\n");
         },
         writeConfigs, true,
         [](UnboundControllerTest& t) {
             EXPECT_EQ(ReadFile(t.conf_ / "service.conf"), "server:\n  verbosity: 1\n");
         }},
        {"the text ends at the template's first NUL byte",
         [](UnboundControllerTest& t) {
             WriteFile(t.templates_ / "template-service.conf", std::string("kept\n\0dropped\n", 14));
         },
         writeConfigs, true,
         [](UnboundControllerTest& t) { EXPECT_EQ(ReadFile(t.conf_ / "service.conf"), "kept\n"); }},
        {"a configuration folder of any name never enters the configuration",
         [](UnboundControllerTest& t) {
             t.conf_ = t.conf_.parent_path() / "conf-\xe6\x99\xba\"\ninclude: \"x";
             t.Controller();
         },
         writeConfigs, true,
         [](UnboundControllerTest& t) {
             std::string service = ReadFile(t.conf_ / "service.conf");
             EXPECT_EQ(service.find("conf-"), std::string::npos) << service;
             EXPECT_TRUE(fs::exists(t.conf_ / "forward-zone/forward-zone.conf"));
         }},
        {"a missing service template",
         [](UnboundControllerTest& t) { fs::remove(t.templates_ / "template-service.conf"); }, writeConfigs,
         false, [](UnboundControllerTest& t) { EXPECT_FALSE(fs::exists(t.conf_ / "service.conf")); },
         "/unbound/template-service.conf: not found"},
        {"an empty zone template",
         [](UnboundControllerTest& t) {
             WriteFile(t.templates_ / "forward-zone/template.china-list.conf", "");
         },
         writeConfigs, false,
         [](UnboundControllerTest& t) { EXPECT_FALSE(fs::exists(t.conf_ / "service.conf")); },
         "/unbound/forward-zone/template.china-list.conf is empty"},
        {"a symlinked template is refused",
         [](UnboundControllerTest& t) {
             fs::rename(t.templates_ / "template-service.conf", t.templates_ / "real.conf");
             fs::create_symlink(t.templates_ / "real.conf", t.templates_ / "template-service.conf");
         },
         writeConfigs, false,
         [](UnboundControllerTest& t) { EXPECT_FALSE(fs::exists(t.conf_ / "service.conf")); },
         "/unbound/template-service.conf: a link where none is followed"},
        {"a template others may write is refused",
         [](UnboundControllerTest& t) {
             chmod((t.templates_ / "forward-zone/template.china-list.conf").c_str(), 0666);
         },
         writeConfigs, false,
         [](UnboundControllerTest& t) { EXPECT_FALSE(fs::exists(t.conf_ / "forward-zone")); },
         "template.china-list.conf: the file is not root's own or others may write it"},
        {"a template folder through a link to another user's folder is refused",
         [](UnboundControllerTest& t) {
             fs::rename(t.templates_, t.templates_.parent_path() / "elsewhere");
             if (geteuid() == 0) {
                 for (const auto& e :
                      fs::recursive_directory_iterator(t.templates_.parent_path() / "elsewhere"))
                     EXPECT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
                 EXPECT_EQ(chown((t.templates_.parent_path() / "elsewhere").c_str(), 65534, 65534), 0);
             } else {
                 chmod((t.templates_.parent_path() / "elsewhere").c_str(), 0777);
             }
             fs::create_directory_symlink(t.templates_.parent_path() / "elsewhere", t.templates_);
         },
         writeConfigs, false, [](UnboundControllerTest& t) { EXPECT_FALSE(fs::exists(t.conf_)); },
         "/program/unbound: a folder or link on its way is not root's own"},
        {"an existing output of another user's is refused, not used",
         [](UnboundControllerTest& t) {
             fs::create_directories(t.conf_);
             WriteFile(t.conf_ / "service.conf", "server:\n  module-config: \"theirs\"\n");
             if (geteuid() == 0)
                 EXPECT_EQ(chown((t.conf_ / "service.conf").c_str(), 65534, 65534), 0);
             else
                 chmod((t.conf_ / "service.conf").c_str(), 0666);
         },
         [](CUnboundController* c) { return c->WriteServiceConf(); }, false,
         [](UnboundControllerTest& t) {
             EXPECT_NE(ReadFile(t.conf_ / "service.conf").find("theirs"), std::string::npos);
         },
         "/conf/service.conf: the file is not root's own or others may write it"},
        {"a start after the settings were saved writes service.conf afresh",
         [](UnboundControllerTest& t) {
             ASSERT_TRUE(t.Controller()->WriteConfigs());
             WriteFile(t.templates_ / "template-service.conf", "second <@-forward-addr1-@>\n");
             t.Controller()->DeleteServiceConf();
         },
         writeConfigs, true,
         [](UnboundControllerTest& t) {
             EXPECT_EQ(ReadFile(t.conf_ / "service.conf"), "second 192.0.2.1\n");
         }},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Controller();
        c.prepare(*this);
        EXPECT_EQ(c.step(controller_), c.result);
        c.check(*this);
        if (c.result)
            EXPECT_EQ(controller_->Failure(), "");
        else
            EXPECT_NE(controller_->Failure().find(c.failure), std::string::npos) << controller_->Failure();
    }
}

TEST_F(UnboundControllerTest, BadForwarderIsRefusedWithNothingWritten) {
    for (const char* bad : {"8.8.8", "8.8.8.8\nserver:", "dns.example", "::1", "8.8.8.8 "}) {
        SCOPED_TRACE(bad);
        SetForwarders("192.0.2.1", bad, "198.51.100.1", "");
        EXPECT_FALSE(Controller()->Start());
        EXPECT_EQ(controller_->Failure(),
                  "the deployment value smartdns_forwarder_2 is no dotted IPv4 address");
        SetForwarders("192.0.2.1", "", bad, "");
        EXPECT_FALSE(Controller()->Start());
        EXPECT_EQ(controller_->Failure(),
                  "the deployment value smartdns_zone_forwarder_1 is no dotted IPv4 address");
        EXPECT_FALSE(fs::exists(conf_ / "service.conf"));
        EXPECT_FALSE(fs::exists(conf_ / "forward-zone/forward-zone.conf"));
    }
}

// The step answers what the writer answered: a forward zone renamed into
// place in a folder that could not be synced after is not written for good,
// though a file stands there now. The folder is one its owner may write and
// enter but not read, so its sync cannot open it (as another user than
// root, whom no mode stops).
TEST_F(UnboundControllerTest, AForwardZoneNotWrittenForGoodIsAFailure) {
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    fs::create_directories(conf_ / "forward-zone");
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(conf_.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown((conf_ / "forward-zone").c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chmod((conf_ / "forward-zone").c_str(), 0300), 0);
    CUnboundController* c = Controller();
    ChildReport child = RunInChild([&](std::string& out) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            return 1;
        out = c->WriteForwardZoneConf() ? "written" : "failed";
        return 0;
    });
    ASSERT_TRUE(child.exitedWithZero) << child.text;
    EXPECT_EQ(child.text, "failed");
    EXPECT_TRUE(fs::exists(conf_ / "forward-zone/forward-zone.conf"));
    chmod((conf_ / "forward-zone").c_str(), 0700);  // to be removed
}

TEST_F(UnboundControllerTest, MissingResolverFailsAfterWritingTheFiles) {
    CUnboundController* c = Controller();
    c->SetResolverPath((root_ / "no-such-unbound").string());
    EXPECT_FALSE(c->Start());
    EXPECT_EQ(c->Failure(),
              "the resolver " + (root_ / "no-such-unbound").string() + ": No such file or directory");
    EXPECT_TRUE(fs::exists(conf_ / "service.conf"));
    EXPECT_TRUE(fs::exists(conf_ / "forward-zone/forward-zone.conf"));
    EXPECT_FALSE(c->CheckFiles());
    EXPECT_FALSE(c->IsRunning());
}

// What a start wrote goes with RemoveWrittenConfigs, also after a start
// that failed past its writing (a connect that fails there takes its smart
// DNS back); a zone that stood there before (an edited one) stays, and so
// does the folder holding it.
TEST_F(UnboundControllerTest, WhatAStartWroteIsRemovedAndAnEarlierZoneStays) {
    CUnboundController* c = Controller();
    c->SetResolverPath((root_ / "no-such-unbound").string());
    EXPECT_FALSE(c->Start());
    ASSERT_TRUE(fs::exists(conf_ / "forward-zone/forward-zone.conf"));
    c->RemoveWrittenConfigs();
    EXPECT_FALSE(fs::exists(conf_ / "service.conf"));
    EXPECT_FALSE(fs::exists(conf_ / "forward-zone")) << "the zone or its folder stayed";
    EXPECT_TRUE(fs::exists(conf_)) << "the configuration folder itself is not the start's";

    fs::create_directories(conf_ / "forward-zone");
    chmod((conf_ / "forward-zone").c_str(), 0755);
    WriteFile(conf_ / "forward-zone/forward-zone.conf", "# edited\n");
    EXPECT_FALSE(c->Start());
    c->RemoveWrittenConfigs();
    EXPECT_EQ(ReadFile(conf_ / "forward-zone/forward-zone.conf"), "# edited\n");
    EXPECT_FALSE(fs::exists(conf_ / "service.conf"));
}

TEST_F(UnboundControllerTest, StartRunsOurResolverAndAStartAgainReplacesIt) {
    CUnboundController* c = Controller();
    ASSERT_TRUE(c->Start());
    EXPECT_TRUE(c->IsRunning());
    pid_t first = 0;
    std::ifstream(conf_ / "unbound.run") >> first;
    ASSERT_GT(first, 0);
    EXPECT_TRUE(Alive(first));

    ASSERT_TRUE(c->Start());
    pid_t second = 0;
    std::ifstream(conf_ / "unbound.run") >> second;
    EXPECT_NE(second, first);
    EXPECT_FALSE(Alive(first));
    EXPECT_TRUE(c->IsRunning());

    EXPECT_EQ(c->Stop(), GiveBackAnswer::kGone);
    EXPECT_FALSE(c->IsRunning());
    EXPECT_FALSE(Alive(second));
    EXPECT_FALSE(fs::exists(conf_ / "unbound.run"));
}

// A connect's worker thread starts smart DNS and ends after the connect:
// the resolver serves on after that thread's end (it is the program's,
// which Stop ends).
TEST_F(UnboundControllerTest, TheResolverAnswersAfterTheThreadThatStartedItEnded) {
    // A resolver that stays root keeps whatever death signal it was given
    // (Debian's by default changes to a user of its own, which clears it):
    // the controller's choice, not the resolver's, keeps it serving.
    WriteFile(templates_ / "template-service.conf", ServiceTemplate(port_, "    username: \"\"\n"));
    CUnboundController* c = Controller();
    bool started = false;
    ASSERT_TRUE(RunOnThreadThatEnds([&] { started = c->Start(); }));
    ASSERT_TRUE(started) << c->Failure();
    EXPECT_TRUE(AnswersLocalhost(port_, 5000))
        << "the resolver did not answer after its starting thread ended";
    EXPECT_TRUE(c->IsRunning());
    // It does not outlive the program: an end that cannot wait for Stop
    // (the end guard's hard deadline) kills it.
    pid_t resolver = 0;
    std::ifstream(conf_ / "unbound.run") >> resolver;
    ASSERT_GT(resolver, 0);
    EXPECT_GE(platform::KillLiveChildren(), 1);
    EXPECT_TRUE(GoneWithin(resolver, 3000)) << "the resolver outlived the end's kill";
    EXPECT_EQ(c->Stop(), GiveBackAnswer::kGone);
}

// What a run that was killed left of smart DNS, its resolver still running,
// the files its start wrote and its record, is given back by the next start
// of the program (a new process's controller); a zone that stood there
// before that run's start is not its own and stays. The record's executable
// is the same file however it is spelt: a run in a mount namespace of its
// own under a changed root reads its resolver's path otherwise than the
// next start does.
TEST_F(UnboundControllerTest, TheNextStartGivesBackWhatAKilledRunLeft) {
    const struct {
        const char* name;
        bool edited;
        bool respelt;
    } cases[] = {
        {"nothing there before", false, false},
        {"the executable spelt otherwise in the record", false, true},
        {"an edited zone there before", true, false},  // it stays: last
    };
    for (const auto& [name, edited, respelt] : cases) {
        SCOPED_TRACE(name);
        if (edited) {
            fs::create_directories(conf_ / "forward-zone");
            chmod((conf_ / "forward-zone").c_str(), 0755);
            WriteFile(conf_ / "forward-zone/forward-zone.conf", "# edited\n");
        }
        CUnboundController* c = Controller();
        ASSERT_TRUE(c->Start());
        pid_t orphan = 0;
        std::ifstream(conf_ / "unbound.run") >> orphan;
        ASSERT_GT(orphan, 0);
        if (respelt) {
            std::string record = ReadFile(conf_ / "unbound.run");
            const size_t at = record.find(" /usr/sbin/unbound\n");
            ASSERT_NE(at, std::string::npos) << record;
            // Through a link of root's own, which the trust rule follows.
            fs::create_directory_symlink("/usr/sbin", root_ / "sbin");
            record.replace(at, 18, " " + (root_ / "sbin/unbound").string() + "\n");
            WriteFile(conf_ / "unbound.run", record);
        }
        controller_ = nullptr;
        CUnboundController::DestroyInstance();
        Controller();
        EXPECT_TRUE(GoneAndReaped(orphan)) << "the resolver a kill left still runs";
        for (const char* left : {"unbound.run", "service.conf"})
            EXPECT_FALSE(fs::exists(conf_ / left)) << left;
        if (edited)
            EXPECT_EQ(ReadFile(conf_ / "forward-zone/forward-zone.conf"), "# edited\n");
        else
            EXPECT_FALSE(fs::exists(conf_ / "forward-zone")) << "the zone or its folder stayed";
    }
}

// The resolver a crashed run left behind is replaced; someone else's, on
// our port or named by a record that does not match it, survives (and our
// start then fails on the taken port).
TEST_F(UnboundControllerTest, OnlyOurOwnResolverIsEverStopped) {
    CUnboundController* c = Controller();
    ASSERT_TRUE(c->Start());
    pid_t orphan = 0;
    std::ifstream(conf_ / "unbound.run") >> orphan;
    // A new process's controller no longer holds the child, only the record.
    std::string record = ReadFile(conf_ / "unbound.run");
    controller_ = nullptr;
    CUnboundController::DestroyInstance();
    c = Controller();
    WriteFile(conf_ / "unbound.run", record);
    ASSERT_TRUE(c->Start());
    EXPECT_TRUE(GoneAndReaped(orphan));
    c->Stop();

    // Someone else's resolver on our port, and a record naming it with
    // another start time.
    fs::path other = root_ / "other";
    fs::create_directories(other);
    WriteFile(other / "other.conf", "server:\n  interface: 127.0.0.1\n  port: " + std::to_string(port_) +
                                        "\n  so-reuseport: no\n  chroot: \"\"\n  pidfile: \"\"\n"
                                        "  directory: \"" +
                                        other.string() + "\"\n  use-syslog: no\n");
    pid_t theirs =
        platform::SpawnProcess("/usr/sbin/unbound", {"unbound", "-d", "-c", (other / "other.conf").string()});
    ASSERT_GT(theirs, 0);
    // Listening once it answers (a probe that binds its port would, for that
    // moment, make the resolver's own bind fail).
    ASSERT_TRUE(AnswersLocalhost(port_, 15000)) << "their resolver never listened";
    WriteFile(conf_ / "unbound.run", std::to_string(theirs) + " 1 /usr/sbin/unbound\n");
    EXPECT_FALSE(c->Start());
    EXPECT_FALSE(c->IsRunning());
    // However long our resolver takes to find the port taken, and also when
    // it fails only after it took a first port (unbound shares the UDP port
    // and fails on the TCP one): the stand-in holds its UDP port longer than
    // the settle time before its TCP bind fails, as a busy machine makes
    // unbound do.
    const std::string tcpPort = std::to_string(port_);
    const std::pair<const char*, std::string> late[] = {
        {"slow-unbound", "#!/bin/sh\nsleep 1\nexec /usr/sbin/unbound \"$@\"\n"},
        {"fails-after-a-port",
         "#!/usr/bin/python3\nimport socket, sys, time\ntime.sleep(1)\n"
         "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\nu.bind((\"127.0.0.1\", 0))\n"
         "time.sleep(1.5)\n"
         "t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
         "try:\n    t.bind((\"127.0.0.1\", " +
             tcpPort + "))\nexcept OSError:\n    sys.exit(1)\nt.listen()\ntime.sleep(30)\n"},
    };
    for (const auto& [name, script] : late) {
        SCOPED_TRACE(name);
        WriteFile(root_ / name, script);
        chmod((root_ / name).c_str(), 0755);
        c->SetResolverPath((root_ / name).string());
        EXPECT_FALSE(c->Start());
        EXPECT_FALSE(c->IsRunning());
    }
    EXPECT_TRUE(platform::IsChildRunning(theirs));
    platform::StopChild(theirs, 2000);
}

}  // namespace

namespace {

// A line of /proc/<pid>/stat and the executable, as the controller
// records its resolver.
std::string RecordOf(pid_t pid) {
    std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) rest >> field;
    unsigned long long start = 0;
    rest >> start;
    return std::to_string(pid) + " " + std::to_string(start) + " " +
           fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string() + "\n";
}

}  // namespace

// The configuration folder is swapped for another between the check and
// the resolver's start (the "resolver" here renames it away, puts a folder
// whose configuration listens elsewhere in its place, then runs the real
// one): the resolver still reads the folder that was judged.
TEST_F(UnboundControllerTest, ARenameAfterTheCheckChangesNothingTheResolverReads) {
    const uint16_t otherPort = FreeResolverPort();
    ASSERT_NE(otherPort, port_);
    const fs::path other = root_ / "other";
    fs::create_directories(other / "forward-zone");
    std::string theirs = ServiceTemplate(otherPort);
    for (const char* key : {"<@-directory-@>", "<@-forward-zone-file-@>"})
        theirs.replace(theirs.find(key), strlen(key),
                       std::string(key) == "<@-directory-@>" ? "." : "forward-zone/forward-zone.conf");
    for (const char* key : {"<@-forward-addr1-@>", "<@-forward-addr2-@>"})
        theirs.replace(theirs.find(key), strlen(key), "192.0.2.9");
    WriteFile(other / "service.conf", theirs);
    WriteFile(other / "forward-zone/forward-zone.conf", "");
    const fs::path swapper = root_ / "swapping-unbound";
    WriteFile(swapper, "#!/bin/sh\nmv '" + conf_.string() + "' '" + conf_.string() + ".judged' && mv '" +
                           other.string() + "' '" + conf_.string() + "' && exec /usr/sbin/unbound \"$@\"\n");
    chmod(swapper.c_str(), 0755);
    CUnboundController* c = Controller();
    c->SetResolverPath(swapper.string());
    ASSERT_TRUE(c->Start()) << c->Failure();
    ASSERT_TRUE(fs::exists(conf_.string() + ".judged")) << "the folder was not swapped";
    EXPECT_TRUE(PortTaken(port_)) << "the judged configuration's port is free";
    EXPECT_FALSE(PortTaken(otherPort)) << "the resolver read the other configuration";
    c->Stop();
}

// A record that names another process, in a folder the rule does not take
// (another user's, or one under another user's), or a record not root's
// own: the process lives through every start and stop.
TEST_F(UnboundControllerTest, ARecordNamingAnotherProcessNamesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    pid_t theirs = -1;
    std::string record;
    struct Case {
        const char* name;
        std::function<fs::path()> prepare;  // the configuration folder, record inside
    } cases[] = {
        {"a folder of another user's",
         [&] {
             fs::path conf = root_ / "users-conf";
             fs::create_directories(conf);
             WriteFile(conf / "unbound.run", record);
             EXPECT_EQ(chown(conf.c_str(), 65534, 65534), 0);
             return conf;
         }},
        {"root's folder inside another user's",
         [&] {
             fs::path users = root_ / "users";
             fs::create_directories(users / "conf");
             WriteFile(users / "conf/unbound.run", record);
             EXPECT_EQ(chown(users.c_str(), 65534, 65534), 0);
             return users / "conf";
         }},
        {"a record of another user's in root's folder",
         [&] {
             fs::path conf = root_ / "own-conf";
             fs::create_directories(conf);
             WriteFile(conf / "unbound.run", record);
             EXPECT_EQ(chown((conf / "unbound.run").c_str(), 65534, 65534), 0);
             return conf;
         }},
        {"a record in root's folder naming the program through another user's link",
         [&] {
             fs::path conf = root_ / "linked-conf";
             fs::create_directories(conf);
             const fs::path link = root_ / "users-sleep";
             fs::remove(link);
             fs::create_symlink("/usr/bin/sleep", link);
             EXPECT_EQ(lchown(link.c_str(), 65534, 65534), 0);
             WriteFile(conf / "unbound.run", record.substr(0, record.rfind(' ') + 1) + link.string() + "\n");
             return conf;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        theirs = platform::SpawnProcess("/usr/bin/sleep", {"sleep", "60"});
        ASSERT_GT(theirs, 0);
        record = RecordOf(theirs);
        CUnboundController* c = Controller(k.prepare());
        c->Start();
        c->Stop();
        EXPECT_TRUE(platform::IsChildRunning(theirs));
        platform::StopChild(theirs, 2000);
    }
}

// The connection's give-back counts smart DNS by the stop's answer: a
// resolver of ours that the record names and that does not end (here the
// kernel refuses every signal to it) stays, said, its record kept for the
// next stop, and no start replaces that record; once signals go through
// again, it ends and its record goes.
TEST_F(UnboundControllerTest, TheConnectionsStopAnswersWhetherOurResolverEnded) {
    Controller();
    pid_t resolver = platform::SpawnProcess("/usr/bin/sleep", {"sleep", "60"});
    ASSERT_GT(resolver, 0);
    fs::create_directories(conf_);
    const std::string record = RecordOf(resolver);
    WriteFile(conf_ / "unbound.run", record);
    CConnectionSystem system;
    ChildReport refused = RunInChild([&](std::string& report) {
        if (!RefuseSyscalls({__NR_kill, __NR_tkill, __NR_tgkill, __NR_pidfd_send_signal}, EPERM)) return 1;
        testing::internal::CaptureStderr();
        const GiveBackAnswer answer = system.StopSmartDns();
        const bool started = CUnboundController::GetInstance()->Start();
        const std::string said = testing::internal::GetCapturedStderr();
        report = said;
        return answer == GiveBackAnswer::kStays && !started && ReadFile(conf_ / "unbound.run") == record &&
                       said.find("smart DNS: our resolver (pid " + std::to_string(resolver) +
                                 ") did not end") != std::string::npos
                   ? 0
                   : 2;
    });
    EXPECT_TRUE(refused.exitedWithZero) << "said: " << refused.text;
    EXPECT_TRUE(Alive(resolver));
    EXPECT_EQ(system.StopSmartDns(), GiveBackAnswer::kGone);
    EXPECT_TRUE(GoneWithin(resolver, 3000));
    EXPECT_FALSE(fs::exists(conf_ / "unbound.run"));
    kill(resolver, SIGKILL);  // a resolver the stop left must not hold the test
    waitpid(resolver, nullptr, 0);
}

// A resolver of ours counts as ended once it is gone, not once signalled:
// one that takes a moment to end after SIGTERM (here 0.3 s) is waited for,
// and the stop answers only then; its record goes with it.
TEST_F(UnboundControllerTest, AResolverCountsAsEndedOnceGoneNotOnceSignalled) {
    Controller();
    pid_t resolver = platform::SpawnProcess(
        "/bin/sh", {"sh", "-c", "trap 'sleep 0.3; exit 0' TERM; while :; do sleep 0.05; done"});
    ASSERT_GT(resolver, 0);
    fs::create_directories(conf_);
    WriteFile(conf_ / "unbound.run", RecordOf(resolver));
    CConnectionSystem system;
    EXPECT_EQ(system.StopSmartDns(), GiveBackAnswer::kGone);
    // Ended already: reaped at once, without a wait.
    EXPECT_EQ(waitpid(resolver, nullptr, WNOHANG), resolver) << "the stop answered while it still ran";
    EXPECT_FALSE(fs::exists(conf_ / "unbound.run"));
    kill(resolver, SIGKILL);  // one the stop left must not hold the test
    waitpid(resolver, nullptr, 0);
}
