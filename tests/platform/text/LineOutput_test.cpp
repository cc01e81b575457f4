// A line said to a terminal whose output is stopped, or to a pipe nobody
// reads, never holds the thread that says it, nor the program's exit; a
// reader that went away drops the line and ends nothing.
#include "platform/text/LineOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>

#include "platform/process/BrokenPipes.h"
#include "platform/text/MessageLines.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"

namespace {

using namespace std::chrono_literals;

// A write that blocks where it must not holds the writer's lock, and every
// later test with it: each test fails after its bound instead of hanging.
constexpr unsigned kTestSeconds = 60;

void SayBlockedAndEnd(int) {
    const char line[] = "LineOutput: a test still ran after its bound: a line's write blocked\n";
    (void)!write(2, line, sizeof line - 1);
    _exit(3);
}

class LineOutput : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGALRM, SayBlockedAndEnd);
        alarm(kTestSeconds);
    }
    void TearDown() override { alarm(0); }
};

// Runs `said` on another thread; false when it did not return within 5 s
// (the thread is then left behind, held where the line blocked).
bool ReturnsAtOnce(std::function<void()> said) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([said, done] {
        said();
        done->set_value();
    }).detach();
    return returned.wait_for(5s) == std::future_status::ready;
}

std::string ReadAvailable(int fd) {
    std::string text;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

// Output stopped (Ctrl-S, TCOOFF): the line waits, the caller does not, and
// it goes out whole once output resumes.
TEST_F(LineOutput, APausedTerminalHoldsNoCaller) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios mode;
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    FILE* stream = fdopen(slave, "w");
    EXPECT_TRUE(ReturnsAtOnce([stream, slave] {
        platform::PrintMessageLine(stream, platform::MessageLine::kStatus, L"DisConnecting...");
        platform::WriteLinesWithoutBlocking(slave, "second\n");
    })) << "a status line blocked on a stopped terminal";
    EXPECT_FALSE(platform::FlushLines(50ms));
    ASSERT_EQ(tcflow(slave, TCOON), 0);
    EXPECT_TRUE(platform::FlushLines(5s));
    EXPECT_EQ(ReadAvailable(master), "status: DisConnecting...\nsecond\n");
    fclose(stream);
    close(master);
}

// A pipe nobody reads: what does not fit is dropped and counted, the count
// said before the next line that goes out; order and whole lines kept.
TEST_F(LineOutput, AFullPipeDropsAndCountsWhatDoesNotFit) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const std::string line(99, 'x');
    EXPECT_TRUE(ReturnsAtOnce([fd = fds[1], line] {
        for (int i = 0; i < 3000; ++i) platform::WriteLinesWithoutBlocking(fd, line + "\n");
    })) << "a line blocked on a full pipe";
    std::string seen;
    while (!platform::FlushLines(10ms)) seen += ReadAvailable(fds[0]);
    seen += ReadAvailable(fds[0]);
    platform::WriteLinesWithoutBlocking(fds[1], "after\n");
    ASSERT_TRUE(platform::FlushLines(5s));
    seen += ReadAvailable(fds[0]);
    // Every line either arrived whole, in order, or is counted where it
    // went missing.
    std::istringstream lines(seen);
    size_t arrived = 0, counted = 0, notes = 0;
    std::string text;
    while (std::getline(lines, text) && text != "after") {
        unsigned long n = 0;
        if (text == line) {
            ++arrived;
        } else if (std::sscanf(text.c_str(), "(%lu lines dropped here: the output took nothing for a while)",
                               &n) == 1) {
            counted += n;
            ++notes;
        } else {
            ADD_FAILURE() << "not a line of ours: " << text;
        }
    }
    EXPECT_EQ(text, "after");
    EXPECT_FALSE(std::getline(lines, text)) << "after the last line: " << text;
    EXPECT_GE(notes, 1u);
    EXPECT_GT(arrived, 0u);
    EXPECT_EQ(arrived + counted, 3000u);
    close(fds[0]);
    close(fds[1]);
}

// In a child: what it says, then its normal exit, against `output`.
int ChildStatus(int output, void (*say)(int)) {
    pid_t pid = fork();
    if (pid == 0) {
        say(output);
        std::exit(0);
    }
    int status = -1;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 1, 10);
    }
    return status;
}

TEST_F(LineOutput, NeitherAReaderGoneNorAPausedTerminalEndsOrHoldsTheProgram) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    // The reader went away: the line is dropped, SIGPIPE ends nothing.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    EXPECT_EQ(ChildStatus(fds[1],
                          [](int fd) {
                              platform::IgnoreBrokenPipes();
                              FILE* stream = fdopen(fd, "w");
                              platform::PrintMessageLine(stream, platform::MessageLine::kStatus,
                                                         L"DisConnecting...");
                              platform::FlushLines(5s);
                              // As any library's own write would.
                              (void)!write(fd, "x\n", 2);
                          }),
              0);
    close(fds[1]);
    // A paused terminal: the exit waits only briefly for the queued line.
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    EXPECT_EQ(ChildStatus(slave, [](int fd) { platform::WriteLinesWithoutBlocking(fd, "held\n"); }), 0);
    close(slave);
    close(master);
}

// A descriptor only read from takes no line: the program's own pipe, on
// number 2 of a start with `2>&-`, is never written into.
TEST_F(LineOutput, AReadOnlyDescriptorTakesNoLine) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    platform::WriteLinesWithoutBlocking(fds[0], "into the reading end\n");
    EXPECT_TRUE(platform::FlushLines(5s));
    EXPECT_EQ(ReadAvailable(fds[0]), "");
    // Nor a closed one, whatever number it had.
    close(fds[1]);
    const int gone = fds[1];
    platform::WriteLinesWithoutBlocking(gone, "into nothing\n");
    EXPECT_TRUE(platform::FlushLines(5s));
    close(fds[0]);
}

// The pipe `g_exitPipe` takes everything once the main thread waits in
// exit (its exit flush), and not before: set by a thread of the child's
// last moments, which gives up after 10 s. It takes no lock that the main
// thread's exit could wait for (no allocation, no stdio): the main thread
// waits in a futex only where exit waits for the lines.
int g_exitPipe = -1;
char g_mainSyscall[64];
void RoomOnceExitWaits() {
    std::snprintf(g_mainSyscall, sizeof g_mainSyscall, "/proc/self/task/%d/syscall", int(gettid()));
    std::thread([] {
        auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            char text[32] = {};
            int fd = open(g_mainSyscall, O_RDONLY | O_CLOEXEC);
            ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
            if (fd >= 0) close(fd);
            if ((n > 0 && std::atol(text) == SYS_futex) || std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(1ms);
        }
        fcntl(g_exitPipe, F_SETPIPE_SZ, 256 * 1024);
    }).detach();
}

// What is queued at a normal exit still goes out: exit waits for it
// (within its bound). The lines wait behind a full pipe that nobody reads;
// the pipe gets room only while exit waits (a thread of the child's that
// sees its main thread wait grows the pipe), and the reader starts once the
// child is gone. An exit that does not wait leaves the queue unwritten,
// every time.
TEST_F(LineOutput, ANormalExitFlushesWhatIsQueued) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 64 * 1024), 64 * 1024);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        // More than the pipe holds: the rest waits in the queue.
        const std::string line(999, 'x');
        for (int i = 0; i < 100; ++i) platform::WriteLinesWithoutBlocking(out[1], line + "\n");
        platform::WriteLinesWithoutBlocking(out[1], "last\n");
        // Registered after the line writer's own exit step, so it runs
        // before it.
        g_exitPipe = out[1];
        std::atexit(RoomOnceExitWaits);
        std::exit(0);
    }
    close(out[1]);
    int status = 0;
    ASSERT_TRUE(bounded::ChildEnded(pid, &status, 20s)) << bounded::RanOut("the child's exit", 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The reader comes only now, after the child's end.
    const std::string seen = ReadUntilEnd(out[0]);
    EXPECT_EQ(seen.size(), 100u * 1000 + 5) << "the exit did not wait for the queued lines";
    EXPECT_EQ(seen.substr(seen.size() < 5 ? 0 : seen.size() - 5), "last\n");
}

// A background process on a terminal set to `tostop` is stopped (SIGTTOU)
// at its first write there unless the writing thread blocks that signal:
// a line never stops the program, and it still arrives.
TEST_F(LineOutput, ABackgroundStartOnAStoppingTerminalIsNotStopped) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    int master, slave, queued[2];
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(pipe(queued), 0);
    // A session of its own, the terminal its controlling one with itself in
    // the foreground, and a background process group that says the lines.
    pid_t session = fork();
    ASSERT_GE(session, 0);
    if (session == 0) {
        alarm(40);
        close(master);
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || tcsetpgrp(slave, getpgrp()) != 0) _exit(10);
        termios mode;
        if (tcgetattr(slave, &mode) != 0) _exit(11);
        mode.c_lflag |= TOSTOP;
        if (tcsetattr(slave, TCSANOW, &mode) != 0) _exit(12);
        // Output held first, so that the lines wait for the writer thread.
        if (tcflow(slave, TCOOFF) != 0) _exit(15);
        pid_t background = fork();
        if (background == 0) {
            close(queued[0]);
            setpgid(0, 0);
            // The caller's try (the terminal takes nothing yet), then the
            // writer thread's once output resumes.
            platform::WriteLinesWithoutBlocking(slave, "first\n");
            (void)!write(queued[1], "q", 1);
            platform::FlushLines(20s);
            _exit(0);
        }
        setpgid(background, background);
        close(queued[1]);
        char byte;
        if (read(queued[0], &byte, 1) == 1) tcflow(slave, TCOON);
        // A stop shows as WUNTRACED's report; the child is then killed.
        int status = 0;
        auto end = std::chrono::steady_clock::now() + 30s;
        pid_t got;
        while ((got = waitpid(background, &status, WUNTRACED | WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < end) {
            pollfd none{-1, 0, 0};
            poll(&none, 1, 10);
        }
        if (got != background) {
            kill(background, SIGKILL);
            _exit(13);
        }
        if (WIFSTOPPED(status)) {
            kill(background, SIGKILL);
            _exit(20 + WSTOPSIG(status) % 10);
        }
        _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 14);
    }
    close(slave);
    close(queued[0]);
    close(queued[1]);
    // The terminal's output is read as it comes, so no write waits on it.
    std::string seen;
    int status = -1;
    auto end = std::chrono::steady_clock::now() + 40s;
    while (waitpid(session, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) seen.append(buffer, size_t(n));
        }
    }
    seen += ReadAvailable(master);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 20 + SIGTTOU % 10: stopped by its line.
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << (WEXITSTATUS(status) == 20 + SIGTTOU % 10 ? "stopped by SIGTTOU" : "");
    EXPECT_NE(seen.find("first"), std::string::npos) << seen.substr(0, 80);
    close(master);
}

}  // namespace
