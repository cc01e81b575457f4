/*
 * Adapts CConnectionController to IConnectionControl. A private class owns one controller built
 * from the view and forwards each controller call unchanged. Relay stop and node resolution go to
 * free functions instead of the controller. MakeConnectionControl hands the object out behind the
 * interface, so a window depends only on IConnectionControl.
 */
#include "ui/ConnectionControl.h"

#include "catalogue/NodeLookup.h"
#include "netcontrol/ConnectionController.h"
#include "relay/RelayControl.h"

namespace {

class CControllerControl : public IConnectionControl {
public:
    // The controller is a member, so it lives and dies with this object. The view is passed to it
    // uncopied.
    explicit CControllerControl(IConnectionView* view) : controller_(view) {}

    bool StartLocalServices(bool installDriver) override {
        return controller_.StartLocalServices(installDriver);
    }
    bool Connect() override { return controller_.Connect(); }
    bool Disconnect() override { return controller_.Disconnect(); }
    bool ReinstallDriver() override { return controller_.ReinstallDriver(); }
    void Cancel() override { controller_.Cancel(); }
    bool IsWorkerRunning() const override { return controller_.IsWorkerRunning(); }
    void Wait() override { controller_.Wait(); }
    int DoDisconnect() override { return controller_.DoDisconnect(); }
    CConnectionController::State GetConnectionState() const override {
        return controller_.GetConnectionState();
    }
    int GetUdpEnabled() const override { return controller_.GetUdpEnabled(); }
    std::optional<OurTun> LaidTun() const override { return controller_.LaidTun(); }
    void SetTapAdapterCount(int count) override { controller_.SetTapAdapterCount(count); }
    void StopRelay() override { RelayStop(); }
    // The :: prefix is required: unqualified, the name would find this member and call itself
    // without end.
    void ResolveNodeInfo(CNodeInfo* node) override { ::ResolveNodeInfo(node); }

private:
    CConnectionController controller_;
};

}  // namespace

std::unique_ptr<IConnectionControl> MakeConnectionControl(IConnectionView* view) {
    return std::make_unique<CControllerControl>(view);
}
