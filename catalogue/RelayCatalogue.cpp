/*
 * Each method forwards to the global-scope free function of the same name. The relay therefore
 * reaches the subscription store and the local-host check only through this interface.
 */
#include "catalogue/RelayCatalogue.h"

#include "catalogue/SSRSubscriptions.h"
#include "node/LocalHosts.h"

void CRelayCatalogue::WriteLocalHostIni(const std::wstring& applicationFolder) {
    ::WriteLocalHostIni(applicationFolder);
}

void CRelayCatalogue::LoadSSRSubscriptions(const std::wstring& applicationFolder) {
    ::LoadSSRSubscriptions(applicationFolder);
}
void CRelayCatalogue::SaveSSRSubscriptions() { ::SaveSSRSubscriptions(); }
bool CRelayCatalogue::IsLocalHost(const char* host) { return ::IsLocalHost(host); }
