/*
 * Keeps a mutex-guarded table of extra IPv4 route addresses, each with an action number. The table
 * is stored as numbered ip/action key pairs in the basic section of an ini file under the app
 * folder. Load reads pairs until the first gap; Save rewrites the whole file, or deletes it when
 * the table is empty. Every public method takes the lock, and AddLocked is the one validation path
 * for entries.
 */
#include "netcontrol/AdditionalRouteMgr.h"

#include "foundation/Ini.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/IniFileWriter.h"
#include "relay/ciphers/NameTables.h"

namespace {
const wchar_t kSection[] = L"basic";
}

std::wstring CAdditionalRouteMgr::FilePath() { return GetAppFolder() + L"/config/additionalroute.ini"; }

int CAdditionalRouteMgr::Load() {
    CIni ini(FilePath().c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading stops at the first n that lacks either key, so with ip1, ip2 and ip4 present only
    // two pairs are read. Entries are added to the current table without clearing it.
    for (int n = 1;; ++n) {
        std::wstring ipKey = L"ip" + std::to_wstring(n);
        std::wstring actionKey = L"action" + std::to_wstring(n);
        if (!ini.IsKeyExist(kSection, ipKey.c_str()) || !ini.IsKeyExist(kSection, actionKey.c_str())) break;
        wchar_t text[4096];
        ini.GetStringInto(L"", ipKey.c_str(), kSection, text, 4096);
        int action = int(ini.GetUInt(kSection, actionKey.c_str(), 0));
        std::string narrow = WideToUtf8String(text);
        // An address that fails the checks is skipped without ending the loop.
        if (IsIpAddressA(narrow.c_str()) && IsIPv4AddressA(narrow.c_str())) AddLocked(text, action);
    }
    return int(routes_.size());
}

int CAdditionalRouteMgr::Save() {
    std::lock_guard<std::mutex> lock(mutex_);
    CIniFileWriter writer(FilePath());
    if (routes_.empty()) {
        writer.DeleteTarget();
        return 0;
    }
    // Numbering restarts at 1 in the map's order, so the keys are always contiguous and Load reads
    // every pair back.
    int n = 1;
    for (const auto& [address, action] : routes_) {
        writer.WriteString(kSection, (L"ip" + std::to_wstring(n)).c_str(), address);
        writer.WriteInt(kSection, (L"action" + std::to_wstring(n)).c_str(), action);
        ++n;
    }
    writer.Commit();
    return 1;
}

bool CAdditionalRouteMgr::Exists(const std::wstring& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return routes_.count(address) != 0;
}

void CAdditionalRouteMgr::Add(const std::wstring& address, int action) {
    std::lock_guard<std::mutex> lock(mutex_);
    AddLocked(address, action);
}

// The caller must hold the lock. Loopback hosts, duplicates and non-IPv4 text are ignored
// silently, so a repeated address keeps its first action.
void CAdditionalRouteMgr::AddLocked(const std::wstring& address, int action) {
    if (IsLoopbackHost(address) || routes_.count(address) != 0 || !IsIPv4Address(address.c_str())) return;
    routes_.emplace(address, action);
}

void CAdditionalRouteMgr::Remove(const std::wstring& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_.erase(address);
}

CAdditionalRouteMgr::RouteTable CAdditionalRouteMgr::GetRoutes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return routes_;
}
