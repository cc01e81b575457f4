// The services of the catalogue and of network control that start-up and
// the command-line options call, behind one interface so that the
// application object can be driven by a recording double in tests.
//
// DefaultStartupServices() is the program's own set (the catalogue's
// branding file and relay services, network control's driver, start-up
// repair and adapter steps).
#pragma once

#include <string>

class IStartupServices {
public:
    virtual ~IStartupServices() = default;
    // Branding and service values from config/agent.dat; false keeps the
    // built-in defaults.
    virtual bool LoadAgentConfig(const std::wstring& programFolder) = 0;
    // Registers the catalogue's relay services (local-host file, the SSR
    // subscription list loaded at RelayInit and saved at RelayStop); before
    // RelayInit.
    virtual void RegisterRelayCatalogue() = 0;
    virtual void InstallTapDriver(const std::wstring& programFolder) = 0;
    virtual void RemoveTapDriver(const std::wstring& programFolder, bool forced) = 0;
    // Crash repair of the network, the same as larkmoor-connect's
    // (netcontrol/StartupRepair.h).
    virtual void RepairNetwork(const std::wstring& tapConnectionName) = 0;
    // Finds the local connection and the TAP adapters, stores and saves
    // them in the settings; the number of TAP adapters found.
    virtual int DetectNetworkConfiguration() = 0;
    // The product title of the branding (window titles).
    virtual std::wstring GetSoftName() = 0;
};

IStartupServices& DefaultStartupServices();
