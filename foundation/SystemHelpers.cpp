/*
 * Wraps the platform layer for process lookup and termination, whole-file reading and writing,
 * ICMP echo and a few system queries, converting each wide-character argument to UTF-8 first. The
 * screen size lives in two atomics that the user interface sets and any thread reads. The
 * service-control, firewall and Windows-version functions answer from their arguments alone or
 * with fixed values.
 */
#include "foundation/SystemHelpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "foundation/TextHelpers.h"
#include "platform/files/Folders.h"
#include "platform/files/ProcessPaths.h"
#include "platform/network/IcmpEcho.h"
#include "platform/network/ResolveIPv4.h"
#include "platform/process/ProcessList.h"
#include "platform/winapi/LastError.h"

namespace {

std::string U8(const wchar_t* text) { return WideToUtf8String(std::wstring_view(text)); }

// Lines meant for a debugger go to stderr, which a desktop session discards.
void DebugOutput(const char* line) { fputs(line, stderr); }

// These defaults hold until SetScreenSize runs; they are atomics so that any thread may read them
// while the user interface writes.
std::atomic<int> gScreenWidth{1024};
std::atomic<int> gScreenHeight{768};

}  // namespace

bool PathExists(const wchar_t* path) { return path && access(U8(path).c_str(), F_OK) == 0; }

int KillProcessById(pid_t pid) { return platform::TerminateProcessById(pid) ? 1 : 0; }

// Ids are appended, so entries already in the vector stay, and the result says only whether this
// call found any.
bool FindProcessesByName(const wchar_t* name, std::vector<pid_t>& ids) {
    if (name == nullptr) return false;
    std::vector<pid_t> found = platform::FindProcessesByExecutableName(U8(name));
    ids.insert(ids.end(), found.begin(), found.end());
    return !found.empty();
}

int KillProcessByName(const wchar_t* name) {
    std::vector<pid_t> ids;
    // Only processes that could be signalled are counted, and a failed or empty lookup gives 0.
    if (!FindProcessesByName(name, ids)) return 0;
    int killed = 0;
    for (pid_t pid : ids) killed += KillProcessById(pid);
    return killed;
}

bool FindProcessesByName(const wchar_t* name, uid_t owner, std::vector<pid_t>& ids) {
    if (name == nullptr) return false;
    std::vector<pid_t> found = platform::FindProcessesByExecutableName(U8(name), owner);
    ids.insert(ids.end(), found.begin(), found.end());
    return !found.empty();
}

int KillProcessByName(const wchar_t* name, uid_t owner) {
    std::vector<pid_t> ids;
    if (!FindProcessesByName(name, owner, ids)) return 0;
    int killed = 0;
    for (pid_t pid : ids) {
        // The pid may have been reused since the listing; look at its owner
        // once more right before the signal.
        uid_t uid = 0;
        // A pid whose owner cannot be read is skipped as well.
        if (platform::ProcessRealUid(pid, &uid) && uid == owner) killed += KillProcessById(pid);
    }
    return killed;
}

char* ReadWholeFile(const wchar_t* path, const wchar_t* mode, size_t* length) {
    // The length is zeroed first so that every failure leaves it at 0.
    if (length) *length = 0;
    if (path == nullptr || mode == nullptr) return nullptr;
    FILE* f = fopen(U8(path).c_str(), U8(mode).c_str());
    if (f == nullptr) return nullptr;
    // Read to the end rather than trusting the size: /proc files report 0.
    size_t size = 0, capacity = 4096;
    // One byte beyond the capacity is always allocated for the closing zero.
    char* buffer = static_cast<char*>(malloc(capacity + 1));
    while (buffer) {
        size += fread(buffer + size, 1, capacity - size, f);
        // A short read (end of file or an error) ends the loop, and a full buffer doubles the
        // capacity: a 5000-byte file reads 4096, grows to 8192, reads 904 more and stops at 5000.
        if (size < capacity) break;
        capacity *= 2;
        char* bigger = static_cast<char*>(realloc(buffer, capacity + 1));
        // On a failed realloc, the old buffer is freed and the null ends the loop, so the function
        // returns null.
        if (bigger == nullptr) free(buffer);
        buffer = bigger;
    }
    fclose(f);
    // An empty file also gives null, so callers cannot tell it from one that failed to open.
    if (buffer == nullptr || size == 0) {
        free(buffer);
        return nullptr;
    }
    buffer[size] = 0;
    if (length) *length = size;
    return buffer;
}

int WriteWholeFile(const wchar_t* path, const wchar_t* mode, const void* data, size_t size) {
    if (path == nullptr || mode == nullptr) return 0;
    FILE* f = fopen(U8(path).c_str(), U8(mode).c_str());
    if (f == nullptr) return 0;
    // Nothing is written for null data or a zero size, but the file has still been opened in the
    // given mode, so a "w" mode truncates it.
    if (data && size) fwrite(data, 1, size, f);
    fflush(f);
    fclose(f);
    return 0;
}

bool IsWindows6OrLater() { return true; }

bool IsWindows60() { return false; }

bool IsWindows61OrLater() { return true; }

bool Is64BitWindows() {
    utsname u;
    // When uname fails, this build's pointer width decides; otherwise any machine name containing
    // "64" counts, such as x86_64 or aarch64.
    if (uname(&u) != 0) return sizeof(void*) == 8;
    return strstr(u.machine, "64") != nullptr;
}

int GetScreenWidth() { return gScreenWidth; }

int GetScreenHeight() { return gScreenHeight; }

void SetScreenSize(int width, int height) {
    gScreenWidth = width;
    gScreenHeight = height;
}

bool GetAppDataFolder(std::wstring& folder) {
    std::string path = platform::GetAppDataFolder();
    std::wstring wide;
    // The folder must be non-empty, convert to wide text and pass MakeFolders; otherwise the
    // out-parameter is left unchanged.
    if (path.empty() || !PathToWide(path, "application-data folder", &wide) || !MakeFolders(path))
        return false;
    folder = wide;
    return true;
}

int IcmpPing(const char* host, IcmpPingReply* reply, int ttl, int timeoutMs, int payloadSize) {
    if (host == nullptr || reply == nullptr || payloadSize < 0 || payloadSize > 65000) return 0;
    in_addr addr{};
    if (!platform::ResolveIPv4(host, &addr)) return 0;
    // The payload is filled with 'E' so that the echoed data can be compared byte for byte below.
    std::vector<uint8_t> payload(size_t(payloadSize), 'E');
    platform::IcmpEchoReply echo;
    if (!platform::SendIcmpEcho(addr.s_addr, ttl, timeoutMs, payload.data(), payload.size(), &echo)) {
        // This path reports only on stderr and does not set the last error itself.
        DebugOutput("Could not get a valid ICMP handle\n");
        return 0;
    }
    if (echo.status != platform::IP_SUCCESS) {
        platform::SetLastError(echo.status);
        return 0;
    }
    // A reply whose data differs from what was sent, in content or length, counts as a network
    // error.
    if (echo.data != payload) {
        platform::SetLastError(ERROR_UNEXP_NET_ERR);
        return 0;
    }
    reply->address = echo.address;
    reply->roundTripTime = echo.roundTripTime;
    return 1;
}

// Only the two null checks act; the access, start and automatic arguments are ignored.
int ControlWindowsService(uint32_t, platform::SC_HANDLE manager, const wchar_t* serviceName, int, int) {
    return manager && serviceName ? 1 : 0;
}

int SetServiceStartType(platform::SC_HANDLE service, platform::SC_HANDLE, int) { return service ? 1 : 0; }

int32_t AddFirewallException(const wchar_t* executablePath, const wchar_t* name) {
    // This is the standard invalid-argument HRESULT, defined here as a local constant.
    const int32_t E_INVALIDARG = int32_t(0x80070057u);
    if (executablePath == nullptr || name == nullptr || !*executablePath || !*name) return E_INVALIDARG;
    return 0;
}

// Only LC_CTYPE is taken from the environment, so multibyte conversions in the C library follow
// the user's locale.
void InitLogSettings(const wchar_t*, const wchar_t*, const wchar_t*, int, int) { setlocale(LC_CTYPE, ""); }
