#include "ui/StartupServices.h"

#include "catalogue/AgentConfig.h"
#include "catalogue/RelayCatalogue.h"
#include "netcontrol/AdapterDiscovery.h"
#include "netcontrol/StartupRepair.h"
#include "netcontrol/SystemCommands.h"
#include "relay/RelayControl.h"

namespace {

// The program's own services: the branding file and relay services of the
// catalogue and the driver, start-up repair and adapter steps of network
// control.
class CProgramStartupServices : public IStartupServices {
public:
    bool LoadAgentConfig(const std::wstring& folder) override { return ::LoadAgentConfig(folder) != 0; }
    void RegisterRelayCatalogue() override {
        // Registered once and kept for the process: the relay calls it
        // until after RelayStop.
        static CRelayCatalogue catalogue;
        RelaySetCatalogue(&catalogue);
    }
    void InstallTapDriver(const std::wstring& folder) override { ::InstallTapDriver(folder); }
    void RemoveTapDriver(const std::wstring& folder, bool forced) override {
        ::RemoveTapDriver(folder, forced);
    }
    void RepairNetwork(const std::wstring& tapConnectionName) override {
        RepairNetworkAtStartup(tapConnectionName);
    }
    int DetectNetworkConfiguration() override { return ::DetectNetworkConfiguration(); }
    std::wstring GetSoftName() override { return ::GetSoftName(); }
};

}  // namespace

IStartupServices& DefaultStartupServices() {
    static CProgramStartupServices services;
    return services;
}
