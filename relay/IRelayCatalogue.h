#pragma once
// The server-catalogue services that the relay's start and stop call. The
// catalogue lives above the relay, so it hands the relay this interface.
#include <string>

class IRelayCatalogue {
public:
    virtual ~IRelayCatalogue() = default;
    // Writes localhost.ini in the folder's config directory and fills the
    // local-address set.
    virtual void WriteLocalHostIni(const std::wstring& applicationFolder) = 0;
    // Reads the SSR subscription list, which lives in the folder's config
    // directory, and keeps the folder for the list's later saves.
    virtual void LoadSSRSubscriptions(const std::wstring& applicationFolder) = 0;
    virtual void SaveSSRSubscriptions() = 0;
    // Whether a host name or address is this machine or its own network.
    virtual bool IsLocalHost(const char* host) = 0;
};
