#include "ui/ShutdownNotices.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSocketNotifier>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    if (g_signalPipe[1] >= 0) {
        char byte = 1;
        // Nothing else is safe in a handler; a full pipe already has a wake.
        ssize_t ignored = write(g_signalPipe[1], &byte, 1);
        (void)ignored;
    }
}

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

}  // namespace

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
    struct sigaction previous[3] = {};
    int inhibitor = -1;
    bool busConnected = false;

    void TakeInhibitor() {
        if (inhibitor >= 0 || !busConnected)
            return;
        QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               QDBusConnection::systemBus());
        QDBusReply<QDBusUnixFileDescriptor> reply =
            manager.call("Inhibit", "shutdown:sleep", "Larkmoor", "Restoring the network settings", "delay");
        if (reply.isValid() && reply.value().isValid())
            inhibitor = dup(reply.value().fileDescriptor());
    }

    void ReleaseInhibitor() {
        if (inhibitor >= 0)
            close(inhibitor);
        inhibitor = -1;
    }

    void Prepare(bool starting) {
        if (starting) {
            if (disconnect)
                disconnect();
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
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        impl_->notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        Impl* impl = impl_.get();
        QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_.get(), [impl] {
            char buffer[16];
            while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            if (impl->exit)
                impl->exit();
        });
        struct sigaction sa = {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (size_t i = 0; i < 3; ++i)
            sigaction(kSignals[i], &sa, &impl_->previous[i]);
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
    if (impl_->notifier) {
        for (size_t i = 0; i < 3; ++i)
            sigaction(kSignals[i], &impl_->previous[i], nullptr);
        impl_->notifier.reset();
        close(g_signalPipe[0]);
        close(g_signalPipe[1]);
        g_signalPipe[0] = g_signalPipe[1] = -1;
    }
    impl_->ReleaseInhibitor();
}

bool CShutdownNotices::HoldsInhibitor() const {
    return impl_->inhibitor >= 0;
}

void CShutdownNotices::OnPrepare(bool starting) {
    impl_->Prepare(starting);
}

#include "ShutdownNotices.moc"
