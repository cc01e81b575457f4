#include "ui/ShutdownNotices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include "platform/CrashSignals.h"

namespace {

sigset_t EndSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

// The process's one reader of the end signals. It lives until the process
// ends (never joined, never freed: a signal may come during static
// destruction).
struct SignalReader {
    std::mutex lock;
    // The living object's `exit`; called under the lock, so an object that
    // goes waits for a call running on its behalf.
    std::function<void()> taker;
    // An object took the end over once: the start's own end is past.
    bool takenOver = false;
    void (*endAtOnce)() = nullptr;
    int signalFd = -1;

    void Run() {
        platform::ScopedAltSignalStack altStack;
        for (;;) {
            pollfd p{signalFd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            signalfd_siginfo info;
            bool any = false;
            while (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) any = true;
            if (!any) continue;
            std::lock_guard<std::mutex> hold(lock);
            if (taker)
                taker();
            else if (!takenOver && endAtOnce)
                endAtOnce();
        }
    }
};

std::mutex g_readerMutex;
SignalReader* g_reader = nullptr;  // with g_readerMutex

SignalReader* StartReader(void (*endAtOnce)()) {
    std::lock_guard<std::mutex> hold(g_readerMutex);
    if (g_reader) return g_reader;
    CShutdownNotices::BlockSignals();
    sigset_t set = EndSignals();
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return nullptr;
    auto* reader = new SignalReader;
    reader->signalFd = fd;
    reader->endAtOnce = endAtOnce;
    std::thread(&SignalReader::Run, reader).detach();
    g_reader = reader;
    return reader;
}

}  // namespace

void CShutdownNotices::BlockSignals() {
    sigset_t set = EndSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void CShutdownNotices::ReadFromStart(void (*endAtOnce)()) { StartReader(endAtOnce); }

// Receives logind's signals (the bus needs real slots).
class CLogindListener : public QObject {
    Q_OBJECT
public:
    std::function<void(bool)> prepare;
public slots:
    void PrepareForShutdown(bool starting) { prepare(starting); }
    void PrepareForSleep(bool starting) { prepare(starting); }
};

struct CShutdownNotices::Impl : public QObject {
    CLogindListener listener;
    std::function<void()> exit;
    std::function<void()> disconnect;
    SignalReader* reader = nullptr;
    int inhibitor = -1;
    bool busConnected = false;

    void TakeInhibitor() {
        if (inhibitor >= 0 || !busConnected) return;
        QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", QDBusConnection::systemBus());
        QDBusReply<QDBusUnixFileDescriptor> reply =
            manager.call("Inhibit", "shutdown:sleep", "Larkmoor", "Restoring the network settings", "delay");
        if (reply.isValid() && reply.value().isValid()) inhibitor = dup(reply.value().fileDescriptor());
    }

    void ReleaseInhibitor() {
        if (inhibitor >= 0) close(inhibitor);
        inhibitor = -1;
    }

    void Prepare(bool starting) {
        if (starting) {
            if (disconnect) disconnect();
            ReleaseInhibitor();
        } else {
            TakeInhibitor();
        }
    }
};

CShutdownNotices::CShutdownNotices(std::function<void()> exit, std::function<void()> disconnect)
    : impl_(std::make_unique<Impl>()) {
    impl_->exit = std::move(exit);
    impl_->disconnect = std::move(disconnect);
    impl_->reader = StartReader(nullptr);
    if (impl_->reader && impl_->exit) {
        std::lock_guard<std::mutex> hold(impl_->reader->lock);
        impl_->reader->taker = impl_->exit;
        impl_->reader->takenOver = true;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        impl_->busConnected = true;
        Impl* impl = impl_.get();
        impl_->listener.prepare = [impl](bool starting) { impl->Prepare(starting); };
        bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "PrepareForShutdown", &impl_->listener, SLOT(PrepareForShutdown(bool)));
        bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "PrepareForSleep", &impl_->listener, SLOT(PrepareForSleep(bool)));
        impl_->TakeInhibitor();
    }
}

CShutdownNotices::~CShutdownNotices() {
    if (impl_->reader) {
        std::lock_guard<std::mutex> hold(impl_->reader->lock);
        impl_->reader->taker = nullptr;
    }
    impl_->ReleaseInhibitor();
}

bool CShutdownNotices::HoldsInhibitor() const { return impl_->inhibitor >= 0; }

void CShutdownNotices::OnPrepare(bool starting) { impl_->Prepare(starting); }

#include "ShutdownNotices.moc"
