// The one rule for what root takes, row by row over real folders, links and
// files: run by two copies of this program that the test makes, one root's
// and one another user's, for whom the program owner's exception opens that
// user's folders where it is asked for, and nothing else. Whoever built the
// tree (and so owns this program) the table is the same.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/Folders.h"
#include "platform/files/TrustRule.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestInCopy.h"

namespace {

constexpr uid_t kUser = 65534;   // the other user, and the second copy's owner
constexpr uid_t kThird = 54321;  // a user who owns neither copy
constexpr char kBaseVariable[] = "LK_TRUST_TABLE_BASE";

struct Row {
    const char* name;
    const char* path;  // below the table's base, or absolute
    bool file;         // OpenOwnEntry; else OpenOwnFolder
    unsigned walk;
    int asRootsProgram;  // the errno, 0 when taken
    int asUsersProgram;
};

constexpr unsigned kLinks = kFollowOwnLinks;
constexpr unsigned kBeside = kFollowOwnLinks | kProgramOwnerToo;

const Row kRows[] = {
    {"root's folder", "own", false, kLinks, 0, 0},
    {"a folder of root's inside another user's", "users/roots", false, kLinks, EPERM, EPERM},
    {"a link of root's to a user's folder", "own/tousers", false, kLinks, EPERM, EPERM},
    {"a folder below a 0777 folder", "open/sub", false, kLinks, EPERM, EPERM},
    {"a folder below a 1777 folder", "sticky/sub", false, kLinks, 0, 0},
    {"a 1777 folder itself", "sticky", false, kLinks, EPERM, EPERM},
    {"a 0775 folder itself", "grouped", false, kLinks, EPERM, EPERM},
    {"/proc/self/cwd", "/proc/self/cwd", false, kLinks, EXDEV, EXDEV},
    {"the program owner's folder, the exception asked for", "users/beside", false, kBeside, EPERM, 0},
    {"the program owner's folder, no exception", "users/beside", false, kLinks, EPERM, EPERM},
    {"root's file", "own/file", true, kLinks, 0, 0},
    {"a file others may write", "own/open-file", true, kLinks, EACCES, EACCES},
    {"a 0664 file", "own/group-file", true, kLinks, EACCES, EACCES},
    {"a 0620 file", "own/group-write-only", true, kLinks, EACCES, EACCES},
    {"a FIFO", "own/fifo", true, kLinks, ENXIO, ENXIO},
    {"a second name of root's file in root's folder", "own/samefile", true, kLinks, 0, 0},
    {"a link of a third user's to root's file", "own/thirds-link", true, kBeside, EPERM, EPERM},
    {"the program owner's file", "users/beside/template", true, kBeside, EPERM, 0},
    // The two kinds of link the program owner can make to a root-only file
    // get one verdict (TrustRule.h).
    {"a hard link of root's secret in the program owner's folder", "users/beside/roots-secret", true, kBeside,
     EPERM, 0},
    {"the program owner's symbolic link to root's secret", "users/beside/to-secret", true, kBeside, EPERM, 0},
};

std::string Full(const std::string& base, const char* path) {
    return path[0] == '/' ? std::string(path) : base + "/" + path;
}

// "name=errno" for every row, as this program's rule sees them.
std::string Verdicts(const std::string& base) {
    std::string out;
    for (const Row& row : kRows) {
        const std::string path = Full(base, row.path);
        errno = 0;
        int fd = row.file ? OpenOwnEntry(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, nullptr, row.walk)
                          : OpenOwnFolder(path, row.walk);
        int error = fd >= 0 ? 0 : errno;
        if (fd >= 0) close(fd);
        out += std::string(row.name) + "=" + std::to_string(error) + "\n";
    }
    return out;
}

void Make(const std::string& path, mode_t mode, uid_t owner) {
    mkdir(path.c_str(), mode);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

void Write(const std::string& path, mode_t mode, uid_t owner) {
    std::ofstream(path) << "text\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

void Link(const std::string& target, const std::string& path, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// A copy of this program at `path`, owned by `owner`: the program whose
// owner the rule's exception is about.
void CopyOfThisProgram(const std::string& path, uid_t owner) {
    std::filesystem::copy_file("/proc/self/exe", path);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Runs the copy of this program at `program` on the table at `base`; its
// verdicts, or the empty text.
std::string VerdictsOfCopy(const std::string& program, const std::string& base) {
    const std::string text =
        OutputOfTestInCopy(program, "TrustRule.VerdictsOfThisProgram", kBaseVariable, base);
    // Only the lines of the table, without the test runner's own.
    std::istringstream lines(text);
    std::string verdicts;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("VERDICT ", 0) == 0) verdicts += line.substr(8) + "\n";
    return verdicts;
}

// What the copy runs: the table as a program of the other user's sees it.
TEST(TrustRule, VerdictsOfThisProgram) {
    const char* base = getenv(kBaseVariable);
    if (base == nullptr) GTEST_SKIP() << "run by TrustRule.OneRuleForEveryPath in its copy";
    std::istringstream lines(Verdicts(base));
    for (std::string line; std::getline(lines, line);) std::printf("VERDICT %s\n", line.c_str());
}

TEST(TrustRule, OneRuleForEveryPath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    TempFolder temp("trustrule");
    const std::string base = temp.path();
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    Make(base + "/own", 0755, 0);
    Make(base + "/users", 0755, kUser);
    Make(base + "/users/roots", 0755, 0);
    Make(base + "/users/beside", 0755, kUser);
    Make(base + "/open", 0777, 0);
    Make(base + "/open/sub", 0755, 0);
    Make(base + "/sticky", 01777, 0);
    Make(base + "/sticky/sub", 0755, 0);
    Make(base + "/grouped", 0775, 0);
    Make(base + "/bin", 0755, 0);
    ASSERT_EQ(symlink((base + "/users").c_str(), (base + "/own/tousers").c_str()), 0);
    Write(base + "/own/file", 0644, 0);
    Write(base + "/own/open-file", 0666, 0);
    Write(base + "/own/group-file", 0664, 0);
    Write(base + "/own/group-write-only", 0620, 0);
    Write(base + "/own/secret", 0600, 0);
    Write(base + "/users/beside/template", 0644, kUser);
    ASSERT_EQ(mkfifo((base + "/own/fifo").c_str(), 0644), 0);
    ASSERT_EQ(link((base + "/own/file").c_str(), (base + "/own/samefile").c_str()), 0);
    Link(base + "/own/file", base + "/own/thirds-link", kThird);
    // Root may link any file; a user may where hard links are not protected.
    ASSERT_EQ(link((base + "/own/secret").c_str(), (base + "/users/beside/roots-secret").c_str()), 0);
    Link(base + "/own/secret", base + "/users/beside/to-secret", kUser);
    // Root's program, and the same program owned by the other user (a
    // user's own build), whoever owns this one.
    const std::string roots = base + "/bin/roots-program", users = base + "/bin/users-program";
    CopyOfThisProgram(roots, 0);
    CopyOfThisProgram(users, kUser);

    std::map<std::string, std::string> verdicts[2];
    for (int i = 0; i < 2; ++i) {
        std::istringstream lines(VerdictsOfCopy(i == 0 ? roots : users, base));
        for (std::string line; std::getline(lines, line);) {
            size_t eq = line.find('=');
            verdicts[i][line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string& root = verdicts[0][row.name];
        const std::string& user = verdicts[1][row.name];
        EXPECT_EQ(root, std::to_string(row.asRootsProgram))
            << "root's program: " << strerror(std::atoi(root.c_str()));
        EXPECT_EQ(user, std::to_string(row.asUsersProgram))
            << "the user's program: " << strerror(std::atoi(user.c_str()));
    }
}

// What is no regular file is refused by the verdict itself, not only by
// the walk, which never opens one: a FIFO's open may wait for a writer, a
// device's open may act.
TEST(TrustRule, AFileVerdictTakesOnlyARegularFile) {
    TempFolder temp("fileverdict");
    const std::string file = temp.path() + "/file", fifo = temp.path() + "/fifo",
                      socketPath = temp.path() + "/socket";
    std::ofstream(file) << "text\n";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(chmod(socketPath.c_str(), 0644), 0);
    struct Case {
        std::string path;
        int verdict;
    } cases[] = {{file, 0}, {fifo, ENXIO}, {socketPath, ENXIO}, {"/dev/null", ENXIO}, {temp.path(), ENXIO}};
    for (const Case& c : cases) {
        struct stat st;
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
        // Owned by root or this user and written by nobody else: only the
        // type is left to refuse them (a device is root's; its mode is not).
        st.st_mode &= ~mode_t(S_IWGRP | S_IWOTH);
        EXPECT_EQ(FileVerdict(st, 0), c.verdict) << c.path;
    }
    close(sock);
}

}  // namespace
