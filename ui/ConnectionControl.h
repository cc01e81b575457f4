// IConnectionControl: what the main window asks of the connection
// controller (netcontrol/ConnectionController.h): local services, connect,
// disconnect and driver actions on the controller's worker, its cancel,
// and the disconnect sequence run on the caller at Exit and Logout.
//
// MakeConnectionControl wraps the real controller for the window that is
// its view; tests give the window a recording implementation. The view
// must outlive the control.
#pragma once

#include <memory>
#include <optional>

#include "netcontrol/ConnectionController.h"

class CNodeInfo;
class IConnectionView;

class IConnectionControl {
public:
    virtual ~IConnectionControl() = default;
    virtual bool StartLocalServices(bool installDriver) = 0;
    virtual bool Connect() = 0;
    virtual bool Disconnect() = 0;
    virtual bool ReinstallDriver() = 0;
    // Asks a running action to stop at its next step; returns at once.
    virtual void Cancel() = 0;
    virtual bool IsWorkerRunning() const = 0;
    // Joins the finished (or cancelled) action.
    virtual void Wait() = 0;
    // The disconnect sequence on the calling thread, whatever the state.
    virtual int DoDisconnect() = 0;
    virtual CConnectionController::State GetConnectionState() const = 0;
    virtual int GetUdpEnabled() const = 0;
    // The TUN the connect laid on, for the link check; never waits.
    virtual std::optional<OurTun> LaidTun() const = 0;
    virtual void SetTapAdapterCount(int count) = 0;
    // Closes the relay's listener at Exit (subscriptions saved).
    virtual void StopRelay() = 0;
    // Latency, address and country of a node; blocking, any thread.
    virtual void ResolveNodeInfo(CNodeInfo* node) = 0;
};

std::unique_ptr<IConnectionControl> MakeConnectionControl(IConnectionView* view);
