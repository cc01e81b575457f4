// A line said to a terminal whose output is stopped, or to a pipe nobody
// reads, never holds the thread that says it, nor the program's exit; a
// reader that went away drops the line and ends nothing.
#include "platform/LineOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>

#include "platform/BrokenPipes.h"
#include "platform/MessageLines.h"

namespace {

using namespace std::chrono_literals;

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
TEST(LineOutput, APausedTerminalHoldsNoCaller) {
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
TEST(LineOutput, AFullPipeDropsAndCountsWhatDoesNotFit) {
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

TEST(LineOutput, NeitherAReaderGoneNorAPausedTerminalEndsOrHoldsTheProgram) {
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

}  // namespace
