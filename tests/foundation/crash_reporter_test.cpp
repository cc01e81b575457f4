#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/CrashReporter.h"
#include "platform/files/ProcessPaths.h"
#include "tests/support/BoundedWait.h"

namespace {

class CrashReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place and creates the folder with mode 0700, so each test
        // gets its own dir_.
        char tmpl[] = "/tmp/lk-crash-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs body in a child; returns the raw wait status and the child's pid.
    int InChild(const std::function<void()>& body, pid_t* pid) {
        *pid = fork();
        // The child leaves with _exit, so it never returns into the test framework or runs its
        // exit handlers; a fault inside body ends it by signal instead.
        if (*pid == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        // On a timeout this only records a failure, and status stays 0, which reads as a normal
        // exit; a WIFSIGNALED assertion then fails too.
        EXPECT_TRUE(bounded::ChildEnded(*pid, &status, std::chrono::seconds(60)))
            << bounded::RanOut("the crashing child", std::chrono::seconds(60));
        return status;
    }
    std::vector<std::string> LogFiles() {
        std::vector<std::string> names;
        DIR* d = opendir((dir_ + "/log").c_str());
        // A missing log folder gives an empty list, which MissingLogFolderGivesNoFiles relies on.
        if (d == nullptr) return names;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());  // Dump-... before ERRORLOG-...
        return names;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(dir_ + "/log/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The report is UTF-16LE without a byte-order mark; ours is ASCII.
    std::string ReadReport(const std::string& name) {
        std::string raw = Read(name), text;
        EXPECT_EQ(raw.size() % 2, 0u);
        // Each character takes two bytes, low byte first, so "A\0" gives 'A'; any non-zero high
        // byte becomes '?', and an odd last byte is dropped.
        for (size_t i = 0; i + 1 < raw.size(); i += 2) text += raw[i + 1] == 0 ? raw[i] : '?';
        return text;
    }
    void Prepare(bool withLog) {
        if (withLog) mkdir((dir_ + "/log").c_str(), 0700);
        // Called in the parent before fork, so every child starts with this folder already set.
        SetCrashReportFolder(dir_.c_str());
    }

    std::string dir_;
};

// Both operands unknown, so the compiler has to divide; the sanitizer
// build must let the hardware fault happen.
__attribute__((no_sanitize("undefined"))) void DivideByZero() {
    // The volatile loads keep the operands unknown until run time, so the division cannot be
    // folded away.
    volatile int zero = 0, seven = 7;
    volatile int r = seven / zero;
    (void)r;
}

// The test framework catches exceptions of a test body; leaving a noexcept
// function is what reaches std::terminate.
// The address comes through a volatile so that the compiler sees no
// constant out-of-bounds store to warn about.
void WriteToBadAddress() {
    // The address 16 shows up in the SIGSEGV report as "Write to location 00000010".
    volatile uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

[[noreturn]] void ThrowIt() { throw std::runtime_error("nobody catches this"); }
void Throw() noexcept { ThrowIt(); }

TEST_F(CrashReporterTest, FaultingChildLeavesBothFiles) {
    struct {
        const char* name;
        std::function<void()> fault;
        int signal;
        const char* what;
    } cases[] = {
        {"write to a bad address", WriteToBadAddress, SIGSEGV,
         " caused an Access Violation (0xc0000005) \r\nin module "},
        {"integer divide by zero", DivideByZero, SIGFPE,
         " caused an Integer Divide by Zero (0xc0000094) \r\n"},
        {"uncaught exception", [] { Throw(); }, SIGABRT,
         " caused a Microsoft C++ Exception (0xe06d7363) \r\n"},
    };
    const std::string exe = platform::GetExecutablePath();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the folder between cases keeps the count at two files per run.
        std::filesystem::remove_all(dir_ + "/log");
        Prepare(true);
        pid_t pid = 0;
        int status = InChild(
            [&] {
                InstallCrashHandler();
                c.fault();
            },
            &pid);
        // The handler must write its files and still let the child die of the original signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << std::hex << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        std::vector<std::string> files = LogFiles();
        ASSERT_EQ(files.size(), 2u);
        // The thread part equals the pid because the fault happens on the child's main thread.
        const std::string stem =
            "V\\d+\\.\\d+\\.\\d+-T\\d{8}-\\d{6}-P" + std::to_string(pid) + "-T" + std::to_string(pid);
        EXPECT_TRUE(std::regex_match(files[0], std::regex("Dump-" + stem + "\\.dmp"))) << files[0];
        EXPECT_TRUE(std::regex_match(files[1], std::regex("ERRORLOG-" + stem + "\\.LOG"))) << files[1];
        for (const std::string& f : files) {
            struct stat st;
            ASSERT_EQ(stat((dir_ + "/log/" + f).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }

        std::string report = ReadReport(files[1]);
        // rfind at position 0 tests that the report begins with the executable path followed by
        // the case's text.
        EXPECT_EQ(report.rfind(exe + c.what, 0), 0u) << report.substr(0, 200);
        for (const char* part :
             {"Error occurred at ", "Operating system:  Linux", " processor(s), type 8664.\r\n",
              "\r\nContext:\r\nEDI:    0x", "\r\nBytes at CS:EIP:\r\n", "\r\n\r\nStack:\r\n0x",
              "Module 1\r\n", "Version Information:\r\n"})
            EXPECT_NE(report.find(part), std::string::npos) << part;
        const std::string end = "\r\n===== [end of ERRORLOG] =====\r\n";
        ASSERT_GE(report.size(), end.size());
        EXPECT_EQ(report.substr(report.size() - end.size()), end);
        if (c.signal == SIGSEGV) {
            EXPECT_NE(report.find("Write to location 00000010 caused an access violation.\r\n"),
                      std::string::npos);
        }

        // Long reports go out in several writes; the stack lines must follow
        // each other without a gap.
        EXPECT_GT(report.size(), 7168u);
        std::regex line("\r\n0x([0-9a-f]+): ");
        unsigned long long previous = 0;
        int lines = 0;
        for (std::sregex_iterator it(report.begin(), report.end(), line), stop; it != stop; ++it, ++lines) {
            unsigned long long address = std::stoull((*it)[1].str(), nullptr, 16);
            if (lines) {
                ASSERT_EQ(address, previous + 16);
            }
            previous = address;
        }
        // At least two lines are needed for the continuity check to have tested anything.
        EXPECT_GT(lines, 1);

        std::string dump = Read(files[0]);
        ASSERT_GT(dump.size(), 20u);
        // The dump begins with the eight bytes "LKDUMP1" and a NUL, and byte 8 holds the signal
        // number.
        EXPECT_EQ(dump.substr(0, 8), std::string("LKDUMP1", 8));
        EXPECT_EQ(uint8_t(dump[8]), uint8_t(c.signal));
    }
}

// Without the log folder the handler writes nothing, but the child must still end by SIGSEGV.
TEST_F(CrashReporterTest, MissingLogFolderGivesNoFiles) {
    Prepare(false);
    pid_t pid = 0;
    int status = InChild(
        [] {
            InstallCrashHandler();
            WriteToBadAddress();
        },
        &pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(CrashReporterTest, OneShotAndPartialStackLine) {
    Prepare(true);
    pid_t pid = 0;
    int status = InChild(
        [] {
            // A read-only page between two inaccessible ones, so its mapping
            // ends exactly at the page end; two words are left above "esp".
            long page = sysconf(_SC_PAGESIZE);
            char* area = static_cast<char*>(
                mmap(nullptr, size_t(page) * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            // top is the start of the third page, so the last readable byte lies just below it.
            char* top = area + 2 * page;
            // The bytes are written while all three pages are still writable, before the
            // protections are set.
            memcpy(top - 8, "ABCDEFGH", 8);
            mprotect(area, size_t(page), PROT_NONE);
            mprotect(area + page, size_t(page), PROT_READ);
            mprotect(top, size_t(page), PROT_NONE);
            platform::CrashInfo info;
            info.code = 0xC0000094;
            // Pointing both esp and eip at the last 8 readable bytes makes the byte dump and the
            // stack dump run off the end of the mapping.
            info.esp = uintptr_t(top - 8);
            info.eip = uintptr_t(top - 8);
            info.thread = getpid();
            // The first call must write the report and return 1, and the second must return 0
            // without writing; because of &&, the second call runs only after a 1.
            bool ok = UnhandledExceptionReport(info) == 1 && UnhandledExceptionReport(info) == 0;
            _exit(ok ? 0 : 1);
        },
        &pid);
    // No fault happens here, so the child exits normally with the result of the two calls.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    std::string report = ReadReport(files[1]);
    EXPECT_NE(report.find(" caused an Integer Divide by Zero (0xc0000094) \r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\nBytes at CS:EIP:\r\n41 42 43 44 45 46 47 48 ?? ?? ?? ?? ?? ?? ?? ?? "),
              std::string::npos);
    // The eight bytes are printed as two little-endian words, "ABCD" as 44434241. Eighteen spaces
    // stand in for the two missing words, and the text column shows the eight characters.
    std::regex partial("\r\n\r\nStack:\r\n0x[0-9a-f]+: 44434241 48474645 [ ]{18}ABCDEFGH\r\n");
    EXPECT_TRUE(std::regex_search(report, partial)) << report.substr(report.find("Stack:"), 120);
}

}  // namespace
