#include "platform/text/LineOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr size_t kQueueBytes = 64 * 1024;
constexpr std::chrono::milliseconds kExitBound{500};

// Queued bytes, or (when `dropped` is not 0) the place where that many
// lines did not fit, said there in their stead.
struct Entry {
    std::string bytes;
    unsigned long dropped = 0;
};

struct Output {
    std::deque<Entry> lines;
    size_t bytes = 0;
};

std::string DroppedNote(unsigned long count) {
    return "(" + std::to_string(count) + (count == 1 ? " line" : " lines") +
           " dropped here: the output took nothing for a while)\n";
}

// False when the descriptor failed; the rest of the line is then lost.
bool WriteWhole(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            // Someone else set the open file non-blocking: wait here, on
            // the writer's own thread.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// A process outside the terminal's foreground group that writes to a
// terminal set to `tostop` is stopped (SIGTTOU), the whole program with it,
// unless the writing thread blocks that signal: then the kernel lets the
// write through. Held around every write of a line to a terminal; the
// writer thread holds it for good.
class StopOnWriteBlocked {
public:
    StopOnWriteBlocked() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &stop, &before_);
    }
    ~StopOnWriteBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopOnWriteBlocked(const StopOnWriteBlocked&) = delete;
    StopOnWriteBlocked& operator=(const StopOnWriteBlocked&) = delete;

private:
    sigset_t before_;
};

}  // namespace

ssize_t WriteWhatFits(int fd, const std::string& bytes) {
    struct stat st;
    // A descriptor only read from takes no line: the open of our own below
    // would make a read-only pipe writable (a start with `2>&-` whose first
    // pipe took number 2).
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return WriteWhole(fd, bytes) ? ssize_t(bytes.size()) : -1;
    ssize_t n = -1;
    if (S_ISSOCK(st.st_mode)) {
        n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // An open file of our own on the same pipe or terminal: O_NONBLOCK
        // set on it holds for this write alone.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own < 0) return 0;  // a reader gone (ENXIO) or no procfs: the writer's poll tells
        {
            StopOnWriteBlocked notStopped;
            n = write(own, bytes.data(), bytes.size());
        }
        int error = errno;
        close(own);
        errno = error;
    } else {
        return 0;
    }
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR || errno == ENOTSOCK ? 0 : -1;
}

namespace {

class Writer {
public:
    static Writer& Get() {
        // Never destroyed: the thread may still wait on a descriptor while
        // exit runs static destructors.
        static Writer* writer = new Writer;
        return *writer;
    }

    void Write(int fd, std::string bytes) {
        std::unique_lock<std::mutex> hold(lock_);
        Output& out = outputs_[fd];
        if (out.lines.empty()) {
            ssize_t written = WriteWhatFits(fd, bytes);
            if (written < 0 || size_t(written) == bytes.size()) return;
            bytes.erase(0, size_t(written));
        }
        if (out.bytes + bytes.size() <= kQueueBytes) {
            out.bytes += bytes.size();
            out.lines.push_back({std::move(bytes), 0});
        } else if (out.lines.empty() || out.lines.back().dropped == 0) {
            out.lines.push_back({{}, 1});
        } else {
            ++out.lines.back().dropped;
        }
        if (!started_) Start();
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        work_.notify_one();
    }

    bool Flush(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> hold(lock_);
        return idle_.wait_for(hold, bound, [this] { return NothingQueued(); });
    }

private:
    Writer() {
        // A child of fork() has no writer thread and may inherit the lock
        // held: it starts afresh with nothing queued.
        pthread_atfork([] { Get().lock_.lock(); }, [] { Get().lock_.unlock(); },
                       [] {
                           Writer& w = Get();
                           w.started_ = false;
                           w.outputs_.clear();
                           w.lock_.unlock();
                       });
    }

    bool NothingQueued() const {
        for (const auto& [fd, out] : outputs_)
            if (!out.lines.empty()) return false;
        return true;
    }

    void Start() {
        if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        try {
            std::thread(&Writer::Run, this).detach();
        } catch (const std::system_error&) {
            return;  // no thread to be had: the lines wait, the next line tries again
        }
        started_ = true;
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit([] { Get().Flush(kExitBound); });
        }
    }

    void Run() {
        StopOnWriteBlocked notStopped;
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            std::vector<pollfd> waits{{wake_, POLLIN, 0}};
            for (const auto& [fd, out] : outputs_)
                if (!out.lines.empty()) waits.push_back({fd, POLLOUT, 0});
            if (waits.size() == 1) {
                idle_.notify_all();
                work_.wait(hold);
                continue;
            }
            hold.unlock();
            int ready = poll(waits.data(), waits.size(), -1);
            hold.lock();
            if (ready < 0) continue;
            if (waits[0].revents) {
                uint64_t count;
                (void)!read(wake_, &count, sizeof count);
            }
            for (size_t i = 1; i < waits.size(); ++i) {
                if (!waits[i].revents) continue;
                Output& out = outputs_[waits[i].fd];
                if (!(waits[i].revents & POLLOUT)) {
                    Drop(out);
                    continue;
                }
                const Entry& front = out.lines.front();
                std::string bytes = front.dropped ? DroppedNote(front.dropped) : front.bytes;
                hold.unlock();
                bool written = WriteWhole(waits[i].fd, bytes);
                hold.lock();
                if (!written) {
                    Drop(out);
                    continue;
                }
                out.bytes -= out.lines.front().bytes.size();
                out.lines.pop_front();
            }
        }
    }

    static void Drop(Output& out) {
        out.lines.clear();
        out.bytes = 0;
    }

    std::mutex lock_;
    std::condition_variable work_, idle_;
    std::map<int, Output> outputs_;
    bool started_ = false;
    int wake_ = -1;
};

}  // namespace

void WriteLinesWithoutBlocking(int fd, std::string bytes) { Writer::Get().Write(fd, std::move(bytes)); }

bool FlushLines(std::chrono::milliseconds bound) { return Writer::Get().Flush(bound); }

}  // namespace platform
