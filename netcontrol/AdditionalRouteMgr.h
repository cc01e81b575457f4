// CAdditionalRouteMgr: the user's additional host routes, single IPv4
// addresses that always leave directly (action 0) or always go through the
// tunnel (action 1), kept in <program folder>/config/additionalroute.ini.
//
// The table is an ordered map keyed by the address text, so iteration is in
// the texts' order (10.0.0.1 before 9.9.9.9). The dialog and the command
// server edit it while the connect sequence may read it on the worker
// thread, so every operation takes the manager's lock and GetRoutes hands
// out a copy. Bad input is refused silently; callers that must tell the user
// check it themselves.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "foundation/Singleton.h"

class CAdditionalRouteMgr : public CSingleton<CAdditionalRouteMgr> {
public:
    enum Action { kDirect = 0, kProxify = 1 };
    using RouteTable = std::map<std::wstring, int>;

    // Adds the pairs ip1/action1, ip2/action2, ... of the file to the table
    // (the first missing number ends the list); returns the table's size.
    int Load();
    // Deletes the file and, when the table holds entries, writes them anew
    // (a new file renamed over the old one). 1 when entries were written.
    int Save();
    bool Exists(const std::wstring& address) const;
    // Refused without a word: loopback, already present, not a dotted IPv4
    // address. Any action value is kept as given.
    void Add(const std::wstring& address, int action);
    void Remove(const std::wstring& address);
    RouteTable GetRoutes() const;

    // <program folder>/config/additionalroute.ini
    static std::wstring FilePath();

private:
    friend class CSingleton<CAdditionalRouteMgr>;
    CAdditionalRouteMgr() = default;

    void AddLocked(const std::wstring& address, int action);

    mutable std::mutex mutex_;
    RouteTable routes_;  // guarded by mutex_
};
