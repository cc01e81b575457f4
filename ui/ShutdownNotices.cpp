#include "ui/ShutdownNotices.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSocketNotifier>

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
    std::unique_ptr<QSocketNotifier> notifier;
    int signalFd = -1;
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
    BlockSignals();
    sigset_t set = EndSignals();
    impl_->signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (impl_->signalFd >= 0) {
        impl_->notifier = std::make_unique<QSocketNotifier>(impl_->signalFd, QSocketNotifier::Read);
        Impl* impl = impl_.get();
        QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_.get(), [impl] {
            signalfd_siginfo info;
            bool any = false;
            while (read(impl->signalFd, &info, sizeof info) == ssize_t(sizeof info)) any = true;
            if (any && impl->exit) impl->exit();
        });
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
    impl_->notifier.reset();
    if (impl_->signalFd >= 0) close(impl_->signalFd);
    impl_->ReleaseInhibitor();
}

bool CShutdownNotices::HoldsInhibitor() const { return impl_->inhibitor >= 0; }

void CShutdownNotices::OnPrepare(bool starting) { impl_->Prepare(starting); }

#include "ShutdownNotices.moc"
