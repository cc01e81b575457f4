// Instance channel: how a second start of the program reaches the running
// one (the stand-in for finding its main window by class and posting to it).
//
// The running instance listens on a Unix socket <run folder>/<sanitised
// name>.sock (mode 0600) and hands each one-line command ("activate",
// "quit") to a callback on its own thread, after checking with SO_PEERCRED
// that the sender runs as the same user or as root. The run folder is the
// single-instance lock's (platform/process/SingleInstance.h).
//
// The socket goes with the program, however it ends: Stop removes it, so
// does exit() (Qt calls it when the display's connection breaks), and an
// end that runs neither removes it with the rest of the end's list
// (RunFiles.h). A socket that a killed program left, which nobody accepts
// on, the next start removes (RemoveStaleInstanceChannel).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

class InstanceChannelServer {
public:
    using Handler = std::function<void(const std::string& command)>;

    InstanceChannelServer() = default;
    ~InstanceChannelServer();  // stops
    InstanceChannelServer(const InstanceChannelServer&) = delete;
    InstanceChannelServer& operator=(const InstanceChannelServer&) = delete;

    // Replaces a stale socket of that name and starts listening; false when
    // the socket cannot be made. `handler` runs on the channel's thread.
    // One server listens at a time in a process (the main window's).
    bool Start(const std::string& name, Handler handler);
    // Stops the thread (joined) and removes the socket.
    void Stop();

private:
    void Run();
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string path_;
    Handler handler_;
    std::thread thread_;
};

// Sends one command to the instance listening under `name`; false when none
// listens there (no instance runs) or the command has a line break.
bool SendInstanceCommand(const std::string& name, const std::string& command);

// Removes the socket of that name where nobody accepts on it any more (a
// program that was killed left it); one that an instance listens on, or
// anything that is not a socket, stays. For a start that holds the single
// instance lock. True when it removed one.
bool RemoveStaleInstanceChannel(const std::string& name);

}  // namespace platform
