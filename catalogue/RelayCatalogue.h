#pragma once
// CRelayCatalogue: the catalogue's side of the relay's IRelayCatalogue. The
// owner registers it with RelaySetCatalogue before RelayInit and keeps it
// alive until after RelayStop; it holds no state of its own.
#include "relay/IRelayCatalogue.h"

class CRelayCatalogue : public IRelayCatalogue {
public:
    void WriteLocalHostIni(const std::wstring& applicationFolder) override;
    void LoadSSRSubscriptions(const std::wstring& applicationFolder) override;
    void SaveSSRSubscriptions() override;
    bool IsLocalHost(const char* host) override;
};
