/*
 * Checks the free TCP port search inside a network namespace of its own, so only the test's
 * sockets exist. The search returns the first candidate port that no socket holds in any state,
 * whether listening, connected or IPv6, and 0 when every candidate is taken. The last test checks
 * that the table reader collects local ports from well-formed rows in the kernel's TCP table
 * format and skips malformed ones.
 */
#include "foundation/FreePortSearch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <vector>

#include "tests/support/OwnNetNamespace.h"

namespace {

// Returns the __LINE__ of the failed check as the child's exit status, so a nonzero result from
// RunInOwnNetNamespace points to the check that failed.
#define CHECK_OR_RETURN(cond)         \
    do {                              \
        if (!(cond)) return __LINE__; \
    } while (0)

// Opens a loopback TCP listener for IPv4 or IPv6 and returns its descriptor, or -1 if socket, bind
// or listen fails. SO_REUSEADDR lets a port be bound again while old connections on it are still
// closing.
int ListenOn(int family, uint16_t port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// 16666 listens; 16667 is only the local end of an established connection
// (a port counts in any state).
TEST(FreePortSearch, SkipsPortsInUseInAnyState) {
    EXPECT_EQ(RunInOwnNetNamespace([] {
                  CHECK_OR_RETURN(FindFreeTcpPort() == 16666);
                  int listener = ListenOn(AF_INET, 16666);
                  CHECK_OR_RETURN(listener >= 0);
                  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                  sockaddr_in local{};
                  local.sin_family = AF_INET;
                  local.sin_port = htons(16667);
                  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  // Binding before connect pins the client's local port, which would otherwise be
                  // chosen by the kernel.
                  CHECK_OR_RETURN(bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
                  sockaddr_in server = local;
                  server.sin_port = htons(16666);
                  CHECK_OR_RETURN(connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0);
                  // 16666 listens and 16667 is held by the connection, so the next free candidate
                  // is 16668.
                  CHECK_OR_RETURN(FindFreeTcpPort() == 16668);
                  // An IPv6 row counts as well.
                  int v6 = ListenOn(AF_INET6, 16668);
                  CHECK_OR_RETURN(v6 >= 0);
                  CHECK_OR_RETURN(FindFreeTcpPort() == 16669);
                  return 0;
              }),
              0);
}

TEST(FreePortSearch, AllCandidatesTakenGivesZero) {
    EXPECT_EQ(RunInOwnNetNamespace([] {
                  std::vector<int> held;
                  // A listener on every candidate leaves none free.
                  for (int i = 0; i < kFreePortCandidates; ++i) {
                      int fd = ListenOn(AF_INET, static_cast<uint16_t>(kFreePortFirst + i));
                      CHECK_OR_RETURN(fd >= 0);
                      held.push_back(fd);
                  }
                  CHECK_OR_RETURN(FindFreeTcpPort() == 0);
                  // The freed port is the last candidate, kFreePortFirst + kFreePortCandidates -
                  // 1, which these expectations put at 16765.
                  close(held.back());  // 16765 free again
                  CHECK_OR_RETURN(FindFreeTcpPort() == 16765);
                  return 0;
              }),
              0);
}

TEST(FreePortSearch, ReadsTableRowsAndSkipsMalformedOnes) {
    char path[] = "/tmp/lk-tcptable-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Ports are hex after the colon: 411A from the IPv4 row and 411B from the IPv6 row. The
    // header, "garbage line", the row with an empty port and the row whose five-digit port exceeds
    // 16 bits add nothing.
    const char table[] =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
        "   0: 0100007F:411A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
        "   1: 00000000000000000000000001000000:411B 00000000000000000000000000000000:0000 01\n"
        "garbage line\n"
        "   2: 0100007F: 00000000:0000 0A\n"
        "   3: 0100007F:FFFFF 00000000:0000 0A\n";
    ASSERT_EQ(write(fd, table, sizeof table - 1), static_cast<ssize_t>(sizeof table - 1));
    close(fd);
    std::set<uint16_t> ports;
    // Malformed rows still give true; the missing file below gives false.
    EXPECT_TRUE(ReadTcpTableLocalPorts(path, ports));
    EXPECT_EQ(ports, (std::set<uint16_t>{0x411A, 0x411B}));
    unlink(path);
    EXPECT_FALSE(ReadTcpTableLocalPorts("/nonexistent/tcp", ports));
}

}  // namespace
