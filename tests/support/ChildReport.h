// Runs a piece of a test in a forked child, for what must not touch the
// test process itself (its environment, its session, its terminal), and
// brings back the text the child reported.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/BoundedWait.h"

// Everything that comes on fd until its writers are gone, or what came
// when `bound` ran out (said on standard error); closes fd.
inline std::string ReadUntilEnd(int fd, std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    std::string all;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            std::fprintf(stderr, "%s\n", bounded::RanOut("the end of a child's output", bound).c_str());
            break;
        }
        ssize_t n = ready < 0 ? -1 : read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return all;
}

struct ChildReport {
    bool exitedWithZero = false;
    std::string text;
};

// `body` runs in the child and appends its report to the string it gets; the
// child ends with the code `body` returns, after its report was sent whole.
inline ChildReport RunInChild(const std::function<int(std::string&)>& body) {
    ChildReport result;
    int report[2];
    if (pipe(report) != 0) return result;
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return result;
    }
    if (child == 0) {
        close(report[0]);
        std::string out;
        int code = body(out);
        for (size_t sent = 0; sent < out.size();) {
            ssize_t n = write(report[1], out.data() + sent, out.size() - sent);
            if (n <= 0) _exit(120);
            sent += static_cast<size_t>(n);
        }
        _exit(code);
    }
    close(report[1]);
    result.text = ReadUntilEnd(report[0]);
    int status = 0;
    if (bounded::ChildEnded(child, &status, std::chrono::seconds(30)))
        result.exitedWithZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    else
        std::fprintf(stderr, "%s\n",
                     bounded::RanOut("the end of a child that reported", std::chrono::seconds(30)).c_str());
    return result;
}

// A report of lines "NAME=value"; a line "NAME" alone reads as "<unset>".
inline std::map<std::string, std::string> ParseReport(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        values[line.substr(0, eq)] = eq == std::string::npos ? "<unset>" : line.substr(eq + 1);
    }
    return values;
}
