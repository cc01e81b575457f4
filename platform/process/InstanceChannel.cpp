#include "platform/process/InstanceChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/files/RunFolder.h"
#include "platform/process/CrashSignals.h"
#include "platform/process/RunFiles.h"

namespace platform {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The listening server's socket, in the end's list: an end that runs no
// destructor (exit's handlers, a signal handler, another thread before
// _exit) removes it without allocating or locking.
RunFile g_socket;

}  // namespace

bool RemoveStaleInstanceChannel(const std::string& name) {
    const std::string path = RunFilePath(name, ".sock");
    sockaddr_un addr;
    struct stat st;
    if (!MakeAddress(path, &addr) || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    // Not blocking: a listener whose backlog is full must not hold the start.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // A listener takes the connection (and drops it, no command on it); a
    // socket whose listener is gone refuses it.
    bool stale = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    close(fd);
    return stale && unlink(path.c_str()) == 0;
}

InstanceChannelServer::~InstanceChannelServer() { Stop(); }

bool InstanceChannelServer::Start(const std::string& name, Handler handler) {
    Stop();
    path_ = RunFilePath(name, ".sock");
    sockaddr_un addr;
    if (!MakeAddress(path_, &addr)) return false;
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    unlink(path_.c_str());
    bool ok = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) g_socket.SetAside(path_);  // MakeAddress checked the size
    // The peer check below is what guards the channel; the mode only keeps
    // other users from connecting at all.
    ok = ok && chmod(path_.c_str(), 0600) == 0 && listen(listenFd_, 8) == 0 &&
         pipe2(stopPipe_, O_CLOEXEC) == 0;
    if (!ok) {
        close(listenFd_);
        listenFd_ = -1;
        g_socket.Remove();
        return false;
    }
    handler_ = std::move(handler);
    thread_ = std::thread(&InstanceChannelServer::Run, this);
    return true;
}

void InstanceChannelServer::Stop() {
    if (thread_.joinable()) {
        char b = 1;
        (void)!write(stopPipe_[1], &b, 1);
        thread_.join();
    }
    for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!path_.empty()) g_socket.Remove();
    path_.clear();
}

void InstanceChannelServer::Run() {
    platform::ScopedAltSignalStack altStack;
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        bool trusted = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                       (cred.uid == 0 || cred.uid == geteuid());
        std::string command;
        char c;
        // One short line; a sender that stalls is dropped after a second.
        pollfd in{fd, POLLIN, 0};
        while (trusted && command.size() < 64 && poll(&in, 1, 1000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
            command += c;
        close(fd);
        if (trusted && !command.empty() && handler_) handler_(command);
    }
}

bool SendInstanceCommand(const std::string& name, const std::string& command) {
    if (command.find_first_of("\r\n") != std::string::npos) return false;
    sockaddr_un addr;
    if (!MakeAddress(RunFilePath(name, ".sock"), &addr)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string line = command + "\n";
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    close(fd);
    return ok;
}

}  // namespace platform
