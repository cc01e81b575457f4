// A test of this program run in a copy of it, where who owns the program
// or where it lies is what the test is about (the copy is another user's,
// or in a folder of its own): the copy runs one test, told what to do by
// one variable of its environment, and prints its findings.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/files/ReadToEnd.h"
#include "tests/support/BoundedWait.h"

// Runs `test` (a gtest filter) in the copy `program` with `name`=`value`
// set, and gives what it printed on standard output; empty when it could
// not run.
inline std::string OutputOfTestInCopy(const std::string& program, const std::string& test, const char* name,
                                      const std::string& value) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(out[1], 1) != 1) _exit(126);
        setenv(name, value.c_str(), 1);
        const std::string filter = "--gtest_filter=" + test;
        execl(program.c_str(), program.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    if (pid > 0) ReadToEnd(out[0], 1 << 20, &text);
    close(out[0]);
    if (pid > 0 && !bounded::ChildEnded(pid, nullptr, std::chrono::seconds(60)))
        text += "\n" + bounded::RanOut(test + " in its copy", std::chrono::seconds(60)) + "\n";
    return text;
}
