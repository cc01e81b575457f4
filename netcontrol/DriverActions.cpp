// The TUN driver's actions, on the worker for ReinstallDriver and for a
// start that knows no adapter: the old driver removed, the driver
// installed where no adapter is known, checked by finding one, and the
// settings saved then.
#include "netcontrol/ConnectionController.h"

#include "foundation/Settings.h"

int CConnectionController::UninstallOldDrivers() {
    SetStatusTextUtf8("UnInstalling old drivers...");
    m_system->RemoveTapDriver(GetAppFolder());
    if (m_view != nullptr) m_view->EnableControls(true);
    SetStatusTextUtf8("Ready!");
    return 1;
}

int CConnectionController::InstallDriver() {
    SetStatusTextUtf8("Installing driver...");
    const NetworkSettings& s = Net();
    if (s.tap_connection_name.empty() || s.tap_connection_guid.empty() || GetTapAdapterCount() < 1) {
        m_system->InstallTapDriver(GetAppFolder());
        SetStatusTextUtf8("Checking whether the driver is installed correctly...");
        m_tapAdapterCount.fetch_add(m_system->DetectNetworkConfiguration());
        if (s.tap_connection_name.empty() || s.tap_connection_guid.empty() || GetTapAdapterCount() < 1) {
            ShowBoxAndStatus("TUN virtual network interface driver install failed.");
            return 0;
        }
        CSettings::GetInstance().Save();
    }
    if (m_view != nullptr) m_view->EnableControls(true);
    SetStatusTextUtf8("Ready!");
    return 1;
}
