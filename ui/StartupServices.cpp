#include "ui/StartupServices.h"

namespace {

// Each operation below is the place where the program calls into the
// catalogue (branding file) and network control (driver, routes, DNS
// cache, adapter discovery). Those calls are wired here as the
// subsystems join the program; until then each does nothing.
class CProgramStartupServices : public IStartupServices {
public:
    bool LoadAgentConfig(const std::wstring&) override { return false; }
    void InstallTapDriver(const std::wstring&) override {}
    void RemoveTapDriver(const std::wstring&, bool) override {}
    void StartDhcpService() override {}
    void DeleteStaleSplitRoutes() override {}
    void ResetTapAddress(const std::wstring&) override {}
    void FlushDnsCache() override {}
    int DetectNetworkConfiguration() override { return 0; }
    std::wstring GetSoftName() override { return L"Larkmoor"; }
};

}  // namespace

IStartupServices& DefaultStartupServices() {
    static CProgramStartupServices services;
    return services;
}
