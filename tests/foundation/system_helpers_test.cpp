/*
 * Exercises system helpers in isolated conditions. ICMP ping runs in forked children with their
 * own network namespace. Further tests cover the single-instance lock across processes and users,
 * finding and killing a process by executable name, whole-file reads and writes, the app-data
 * folder check for names that are not UTF-8, and the service and firewall calls. InChild runs a
 * lambda in a fork and reports its return value as the exit status. Children can therefore change
 * sysctls, user id or namespace without touching the test process, and distinct small return codes
 * show which step failed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "foundation/SingleInstanceMutex.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "platform/process/SingleInstance.h"
#include "platform/winapi/LastError.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TempFolder.h"

namespace {

// Runs `body` in a forked child and returns its exit status (the body's
// result), or -1 when the child died otherwise.
int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit skips the atexit handlers and static destructors the child inherited through fork.
    if (pid == 0) _exit(body());
    int status = 0;
    // A child still running after 60 seconds yields -1 instead of blocking the suite.
    if (!bounded::ChildEnded(pid, &status, std::chrono::seconds(60))) {
        std::fprintf(stderr, "%s\n", bounded::RanOut("the forked child", std::chrono::seconds(60)).c_str());
        return -1;
    }
    // Death by signal gives -1; otherwise the body's value as an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The flush makes a write the kernel rejects show in the stream state before it is returned.
bool WriteProc(const char* path, const char* value) {
    std::ofstream f(path);
    f << value;
    f.flush();
    return bool(f);
}

// Internet checksum: adds big-endian 16-bit words, pads an odd last byte as a high half, folds
// carries back in and returns the complement in network order, ready to memcpy. Example: bytes 08
// 00 sum to 0x0800, complement 0xF7FF.
uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(uint16_t(~sum));
}

// Answers one echo request with its payload's first byte changed.
void AnswerOnceWithOtherPayload(int raw) {
    uint8_t buf[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(raw, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        // Header length is the low four bits of the first byte in 32-bit words: 0x45 gives 5 * 4 =
        // 20 bytes.
        size_t ihl = size_t(buf[0] & 15) * 4;
        uint8_t* icmp = buf + ihl;
        size_t icmpLen = size_t(n) - ihl;
        // Skips anything that is not an echo request (type 8) with at least one payload byte after
        // the 8-byte ICMP header.
        if (icmpLen < 9 || icmp[0] != 8) continue;
        // Type 0 makes it a reply; the checksum field is zeroed so the new sum covers the changed
        // message only.
        icmp[0] = 0;
        icmp[8] = 'X';
        icmp[2] = icmp[3] = 0;
        uint16_t sum = Checksum(icmp, icmpLen);
        memcpy(icmp + 2, &sum, 2);
        // The kernel adds the IP header on this raw ICMP socket, so only the ICMP part is sent.
        sendto(raw, icmp, icmpLen, 0, reinterpret_cast<sockaddr*>(&from), len);
        return;
    }
}

// Every case runs in a network namespace of its own, so the sysctls it
// changes and the packets it sends stay there.
TEST(IcmpPing, EchoInOwnNamespace) {
    struct Case {
        const char* name;
        bool datagramSockets;  // ping_group_range open: the unprivileged socket path
        bool kernelAnswers;
        bool fakeResponder;
        int wantResult;
        // wantError is compared only when the ping fails (result 0).
        uint32_t wantError;
    } cases[] = {
        {"raw socket, kernel answers", false, true, false, 1, 0},
        {"datagram socket, kernel answers", true, true, false, 1, 0},
        {"other payload", true, false, true, 0, ERROR_UNEXP_NET_ERR},
        {"no answer", false, false, false, 0, 11010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = InChild([&] {
            // Codes 10 to 13 mark setup steps and 20 to 22 the checks, so a nonzero rc shows where
            // the child stopped.
            if (!UnshareNetwork()) return 10;
            // Opening ping_group_range to all groups lets an unprivileged process use ICMP
            // datagram sockets.
            if (c.datagramSockets && !WriteProc("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"))
                return 11;
            // With echo ignored, the kernel stays silent and only the fake responder, if any,
            // answers.
            if (!c.kernelAnswers && !WriteProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1")) return 12;
            std::thread responder;
            int raw = -1;
            if (c.fakeResponder) {
                raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
                if (raw < 0) return 13;
                responder = std::thread(AnswerOnceWithOtherPayload, raw);
            }
            platform::SetLastError(0);
            IcmpPingReply reply;
            // Only cases expecting a reply wait 5000 ms; the others use 500 ms to keep the failing
            // wait short.
            int result = IcmpPing("127.0.0.1", &reply, 64, c.wantResult ? 5000 : 500, 32);
            // Joined before the checks because destroying a joinable std::thread calls
            // std::terminate.
            if (responder.joinable()) responder.join();
            if (result != c.wantResult) return 20;
            if (result == 1 && reply.address != htonl(INADDR_LOOPBACK)) return 21;
            if (result == 0 && platform::GetLastError() != c.wantError) return 22;
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    // A name that does not resolve fails (asked inside an empty namespace so
    // that no query leaves the machine).
    EXPECT_EQ(InChild([] {
                  IcmpPingReply reply;
                  if (unshare(CLONE_NEWNET) != 0) return 10;
                  // The ping's result itself becomes the exit status the parent compares with 0.
                  return IcmpPing("no-such-host.invalid", &reply, 64, 100, 32);
              }),
              0);
}

TEST(SingleInstance, SecondProcessSeesTheFirst) {
    char tmpl[] = "/tmp/lk-single-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);
    platform::SetSingleInstanceFolder(dir);
    // The pid in the name keeps concurrent test runs on separate lock files.
    const std::wstring name = L"Global\\{test-" + std::to_wstring(getpid()) + L"}";
    // 1 held elsewhere, 0 taken, 3 failed.
    auto otherProcessSees = [&](uid_t uid) {
        return InChild([&] {
            // setuid happens only in the child; 2 flags its failure, outside the 0, 1 and 3
            // answers.
            if (uid != 0 && setuid(uid) != 0) return 2;
            CSingleInstanceMutex second(name.c_str());
            return second.IsAlreadyRunning() ? 1 : second.GetFailure().empty() ? 0 : 3;
        });
    };
    // The same path the mutex derives from the UTF-8 name, so the test can stat, chmod and replace
    // it.
    std::string lockPath = platform::SingleInstanceLockPath(WideToUtf8String(name));
    {
        CSingleInstanceMutex first(name.c_str());
        EXPECT_EQ(first.IsAlreadyRunning(), 0);
        EXPECT_EQ(first.GetFailure(), "");
        struct stat st;
        ASSERT_EQ(stat(lockPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(otherProcessSees(0), 1);
        // Another user can neither open root's lock file nor claim it runs.
        EXPECT_EQ(otherProcessSees(65534), 3);
    }
    // Once first is out of scope, the lock is free for the next process.
    EXPECT_EQ(otherProcessSees(0), 0);
    // A lock file an older version left readable is narrowed when taken.
    chmod(lockPath.c_str(), 0644);
    {
        CSingleInstanceMutex again(name.c_str());
        struct stat st;
        ASSERT_EQ(stat(lockPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Unsafe places fail with a reason: a lock file that is a symbolic link,
    // a folder others may write to.
    unlink(lockPath.c_str());
    ASSERT_EQ(symlink("/tmp/lk-elsewhere", lockPath.c_str()), 0);
    {
        CSingleInstanceMutex link(name.c_str());
        EXPECT_EQ(link.IsAlreadyRunning(), 0);
        // The failure text names the lock path.
        EXPECT_NE(link.GetFailure().find(lockPath), std::string::npos) << link.GetFailure();
    }
    unlink(lockPath.c_str());
    // World-writable with the sticky bit: the folder case that must fail.
    chmod(dir.c_str(), 01777);
    EXPECT_EQ(otherProcessSees(0), 3);
    chmod(dir.c_str(), 0755);

    // Resets the lock folder so later tests do not use the removed temp folder.
    platform::SetSingleInstanceFolder("");
    std::filesystem::remove_all(dir);
}

TEST(ProcessHelpers, FindAndKillByExecutableName) {
    char tmpl[] = "/tmp/lk-proc-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    const std::string exe = "lk-sleep-" + std::to_string(getpid());
    const std::string path = dir + "/" + exe;
    // A copy of sleep under a pid-unique name, so a name lookup can match only this child.
    ASSERT_EQ(std::system(("cp /bin/sleep '" + path + "'").c_str()), 0);
    pid_t child = fork();
    if (child == 0) {
        execl(path.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The name is searched in upper case, so the lookup must ignore case.
    std::wstring upper = Utf8ToWideString("LK-SLEEP-" + std::to_string(getpid()));
    std::vector<pid_t> ids;
    // Polls up to 100 times 20 ms, about two seconds, because the exec may not have happened yet.
    for (int i = 0; i < 100 && !FindProcessesByName(upper.c_str(), ids); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ids, std::vector<pid_t>{child});
    EXPECT_EQ(KillProcessByName(upper.c_str()), 1);
    int status = 0;
    EXPECT_TRUE(bounded::ChildEnded(child, &status, std::chrono::seconds(10)))
        << bounded::RanOut("the named process to end by its kill", std::chrono::seconds(10));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Killing init or the test process itself returns 0, as does a null name.
    EXPECT_EQ(KillProcessById(1), 0);
    EXPECT_EQ(KillProcessById(getpid()), 0);
    EXPECT_EQ(KillProcessByName(nullptr), 0);
    std::filesystem::remove_all(dir);
}

TEST(FileHelpers, ReadAndWriteWholeFiles) {
    char tmpl[] = "/tmp/lk-files-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::wstring file = Utf8ToWideString(dir + "/data.bin");
    const char data[] = "abc\0def";
    // Seven bytes with a zero inside: the length is given explicitly, so nothing stops at the
    // zero.
    EXPECT_EQ(WriteWholeFile(file.c_str(), L"wb", data, 7), 0);
    size_t length = 0;
    char* read = ReadWholeFile(file.c_str(), L"rb", &length);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(memcmp(read, data, 7), 0);
    // A terminating zero follows the data, and the caller releases the buffer with free.
    EXPECT_EQ(read[7], 0);
    free(read);
    EXPECT_TRUE(PathExists(file.c_str()));

    WriteWholeFile(file.c_str(), L"wb", "", 0);
    // An empty file gives nullptr, like a missing file or a null path.
    EXPECT_EQ(ReadWholeFile(file.c_str(), L"rb", &length), nullptr);  // empty
    EXPECT_EQ(ReadWholeFile(L"/nonexistent/file", L"rb"), nullptr);
    EXPECT_EQ(ReadWholeFile(nullptr, L"rb"), nullptr);
    // Files that report size 0 but have content are read to their end.
    read = ReadWholeFile(L"/proc/self/status", L"rb", &length);
    ASSERT_NE(read, nullptr);
    EXPECT_GT(length, 0u);
    free(read);
    std::filesystem::remove_all(dir);
}

// A folder name that is not UTF-8 has no wide text: the folder is not
// used, with a line, and no empty text stands in for it (root would then
// write "/Larkmoor/profile.ini" and "/MirelockData/log").
TEST(FileHelpers, AnAppDataFolderWhoseNameIsNotUtf8IsNotUsed) {
    TempFolder temp("appdata");
    const std::string folder = temp.Folder("data-\xff");
    // In a child, so setenv and the stderr capture leave the test process alone.
    ChildReport child = RunInChild([&](std::string& out) {
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        // Must keep this value when the folder is refused.
        std::wstring wide = L"untouched";
        testing::internal::CaptureStderr();
        bool got = GetAppDataFolder(wide);
        out = std::string(got ? "used" : "not used") + "\n" + WideToUtf8String(wide) + "\n" +
              testing::internal::GetCapturedStderr();
        return 0;
    });
    ASSERT_TRUE(child.exitedWithZero) << child.text;
    // The byte that is not UTF-8 is shown escaped.
    EXPECT_EQ(child.text, "not used\nuntouched\napplication-data folder " + temp.path() + "/data-\\xff" +
                              " not used: its name is not UTF-8\n");
}

TEST(SystemNoOps, ServicesAndFirewallChangeNothing) {
    platform::SC_HANDLE manager = platform::OpenServiceManager();
    // With a manager handle the call returns 1 and changes nothing; a null manager or a null
    // service name gives 0.
    EXPECT_EQ(ControlWindowsService(0xF01FF, manager, L"Dhcp", 1, 1), 1);
    EXPECT_EQ(ControlWindowsService(0xF01FF, nullptr, L"Dhcp", 1, 1), 0);
    EXPECT_EQ(ControlWindowsService(0xF01FF, manager, nullptr, 1, 1), 0);
    EXPECT_EQ(AddFirewallException(L"/opt/larkmoor", L"Larkmoor"), 0);
    // A named path returns 0, while an empty path returns nonzero.
    EXPECT_NE(AddFirewallException(L"", L"Larkmoor"), 0);
}

}  // namespace
