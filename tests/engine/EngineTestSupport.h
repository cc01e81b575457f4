// Helpers shared by the engine tests: a reactor that runs for a bounded
// time, a log hook that collects lines, the ip tool, and a forked child in a
// network namespace of its own for anything that changes network state.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/base/BLog.h"
#include "engine/system/BReactor.h"
#include "tests/support/BoundedWait.h"

namespace enginetest {

struct LogLine {
    int channel;
    int level;
    std::string text;
};

// Collects every engine log line while alive; all channels at debug level.
class LogCapture {
public:
    LogCapture() {
        BLog_Init();
        for (int c = 0; c < BLOG_NUM_CHANNELS; c++) {
            BLog_SetChannelLoglevel(c, BLOG_DEBUG);
        }
        instance() = this;
        BLog_SetHooks(&LogCapture::output, nullptr);
    }
    ~LogCapture() {
        BLog_SetHooks(nullptr, nullptr);
        instance() = nullptr;
        BLog_Free();
    }
    bool Has(const std::string& text) const {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& l : lines_) {
            if (l.text == text) return true;
        }
        return false;
    }
    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }

private:
    static LogCapture*& instance() {
        static LogCapture* p = nullptr;
        return p;
    }
    static void output(int channel, int level, const char* line) {
        if (LogCapture* c = instance()) {
            std::lock_guard<std::mutex> g(c->mu_);
            c->lines_.push_back({channel, level, line});
        }
    }
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};

// A reactor that a test can run for at most `limit_ms` of engine time.
class ReactorFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(BReactor_Init(&reactor)); }
    void TearDown() override { BReactor_Free(&reactor); }

    // Runs the loop until something calls Quit, or the limit passes
    // (then returns -1).
    int Run(btime_t limit_ms) {
        BTimer guard;
        BTimer_Init(&guard, limit_ms, &ReactorFixture::on_limit, &reactor);
        BReactor_SetTimer(&reactor, &guard);
        reactor.exiting.store(0);
        int code = BReactor_Exec(&reactor);
        BReactor_RemoveTimer(&reactor, &guard);
        return code;
    }
    void Quit(int code = 0) { BReactor_Quit(&reactor, code); }

    BReactor reactor;

private:
    static void on_limit(void* user) { BReactor_Quit((BReactor*)user, -1); }
};

// Runs /usr/sbin/ip with args; true when it exits with status 0.
inline bool run_ip(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("/usr/sbin/ip")};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/usr/sbin/ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int st = 0;
    if (!bounded::ChildEnded(pid, &st, std::chrono::seconds(60))) {
        std::fprintf(stderr, "%s\n",
                     bounded::RanOut("/usr/sbin/ip " + args.at(0), std::chrono::seconds(60)).c_str());
        return false;
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs body in a forked child inside a fresh network namespace; the child's
// failures come back as text (empty when it passed).
inline std::string in_namespace(std::string (*body)()) {
    int pfd[2];
    if (pipe(pfd) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        std::string out = unshare(CLONE_NEWNET) == 0 ? body() : "unshare failed";
        if (write(pfd[1], out.data(), out.size()) < 0) _exit(2);
        _exit(0);
    }
    close(pfd[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(pfd[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(pfd[0]);
    int st = 0;
    if (!bounded::ChildEnded(pid, &st, std::chrono::seconds(60)))
        out += " " + bounded::RanOut("the namespace's child", std::chrono::seconds(60));
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        out += " child did not exit cleanly";
    return out;
}

}  // namespace enginetest
