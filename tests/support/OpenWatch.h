// Counts the opens of one file by this process, as the kernel reports them
// (fanotify): a test that a file is never opened at all, whatever the code
// under test does with it and whichever library would do the opening.
// Needs root; Usable() is false otherwise.
#pragma once

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <string>

class OpenWatch {
public:
    explicit OpenWatch(const std::string& path)
        : fd_(fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY)) {
        if (fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, path.c_str()) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool Usable() const { return fd_ >= 0; }

    // The opens by this process since the last call.
    int OpensByThisProcess() {
        int count = 0;
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t n;
        while (fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0) {
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                if (event->pid == getpid()) ++count;
                if (event->fd >= 0) close(event->fd);
            }
        }
        return count;
    }

private:
    int fd_;
};
