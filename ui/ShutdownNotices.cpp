#include "ui/ShutdownNotices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

void CShutdownNotices::BlockSignals() {
    sigset_t set = EndSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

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
    std::thread reader;
    int signalFd = -1;
    int stopFd = -1;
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

    // Until the object goes; each batch of signals asks for the end once.
    void Read() {
        platform::ScopedAltSignalStack altStack;
        for (;;) {
            pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            signalfd_siginfo info;
            bool any = false;
            while (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) any = true;
            if (any && exit) exit();
        }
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
    BlockSignals();
    sigset_t set = EndSignals();
    impl_->signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    impl_->stopFd = eventfd(0, EFD_CLOEXEC);
    if (impl_->signalFd >= 0 && impl_->stopFd >= 0) impl_->reader = std::thread(&Impl::Read, impl_.get());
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
    if (impl_->reader.joinable()) {
        (void)!eventfd_write(impl_->stopFd, 1);
        impl_->reader.join();
    }
    if (impl_->signalFd >= 0) close(impl_->signalFd);
    if (impl_->stopFd >= 0) close(impl_->stopFd);
    impl_->ReleaseInhibitor();
}

bool CShutdownNotices::HoldsInhibitor() const { return impl_->inhibitor >= 0; }

void CShutdownNotices::OnPrepare(bool starting) { impl_->Prepare(starting); }

#include "ShutdownNotices.moc"
