/*
 * Routes the process's end signals and logind's prepare notices to the callbacks given to
 * CShutdownNotices. The constructor hands exit to the signal reader. On a connected system bus it
 * also routes both logind signals through CLogindListener into Impl::Prepare and takes the first
 * inhibitor. Impl keeps the inhibitor's descriptor, or -1 when none is held, so takes and releases
 * stay balanced across repeated notices.
 */
#include "ui/ShutdownNotices.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include "platform/process/EndSignals.h"

void CShutdownNotices::BlockSignals() { platform::BlockEndSignals(); }

// Receives logind's signals (the bus needs real slots).
class CLogindListener : public QObject {
    Q_OBJECT
public:
    std::function<void(bool)> prepare;
public slots:
    // Both signals share one handler: true means the system is about to shut down or sleep, false
    // means it resumed.
    void PrepareForShutdown(bool starting) { prepare(starting); }
    void PrepareForSleep(bool starting) { prepare(starting); }
};

struct CShutdownNotices::Impl : public QObject {
    CLogindListener listener;
    std::function<void()> exit;
    std::function<void()> disconnect;
    bool reading = false;
    int inhibitor = -1;
    bool busConnected = false;

    void TakeInhibitor() {
        // Never takes a second descriptor while one is held, and does nothing without a system
        // bus.
        if (inhibitor >= 0 || !busConnected) return;
        QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", QDBusConnection::systemBus());
        QDBusReply<QDBusUnixFileDescriptor> reply =
            manager.call("Inhibit", "shutdown:sleep", "Larkmoor", "Restoring the network settings", "delay");
        // The descriptor is duplicated so this object keeps its own open copy after the reply
        // goes; logind's delay lasts only while one stays open.
        if (reply.isValid() && reply.value().isValid()) inhibitor = dup(reply.value().fileDescriptor());
    }

    void ReleaseInhibitor() {
        if (inhibitor >= 0) close(inhibitor);
        inhibitor = -1;
    }

    void Prepare(bool starting) {
        if (starting) {
            // The disconnect runs to its end before the inhibitor is released, so the system still
            // waits while it runs.
            if (disconnect) disconnect();
            ReleaseInhibitor();
        } else {
            // After a resume the inhibitor is taken again for the next sleep or shutdown.
            TakeInhibitor();
        }
    }
};

CShutdownNotices::CShutdownNotices(std::function<void()> exit, std::function<void()> disconnect)
    : impl_(std::make_unique<Impl>()) {
    impl_->exit = std::move(exit);
    impl_->disconnect = std::move(disconnect);
    // reading keeps what either call returned; the destructor releases the signals only when it is
    // true and an exit was given.
    impl_->reading =
        impl_->exit ? platform::TakeEndSignals(impl_->exit) : platform::ReadEndSignalsFromStart(nullptr);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        impl_->busConnected = true;
        Impl* impl = impl_.get();
        // The lambda keeps the raw Impl pointer; the listener it is stored in is a member of that
        // same Impl, so it cannot outlive it.
        impl_->listener.prepare = [impl](bool starting) { impl->Prepare(starting); };
        bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "PrepareForShutdown", &impl_->listener, SLOT(PrepareForShutdown(bool)));
        bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "PrepareForSleep", &impl_->listener, SLOT(PrepareForSleep(bool)));
        // Taken at construction as well, since no notice arrives before the first shutdown or
        // sleep.
        impl_->TakeInhibitor();
    }
}

CShutdownNotices::~CShutdownNotices() {
    if (impl_->reading && impl_->exit) platform::ReleaseEndSignals();
    impl_->ReleaseInhibitor();
}

bool CShutdownNotices::HoldsInhibitor() const { return impl_->inhibitor >= 0; }

void CShutdownNotices::OnPrepare(bool starting) { impl_->Prepare(starting); }

#include "ShutdownNotices.moc"
