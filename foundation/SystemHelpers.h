#pragma once
// System and process helpers: processes, whole files, platform queries, the
// application-data folder, ICMP echo, service control and the firewall
// exception. Nothing here shows a window; failures are return values (and,
// for ICMP, the thread's last error and a debug-output line on stderr).
// Every function is thread-safe.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/winapi/ServiceControl.h"

// ---- processes and files ----------------------------------------------------

bool PathExists(const wchar_t* path);
// SIGKILL to the process; 1 when it could be signalled. Pid 1, this process
// and kernel threads are refused (0).
int KillProcessById(pid_t pid);
// Appends the ids of processes whose executable file name equals `name`
// ignoring case; true when at least one was found.
bool FindProcessesByName(const wchar_t* name, std::vector<pid_t>& ids);
// Terminates every such process (never this one); returns how many.
int KillProcessByName(const wchar_t* name);
// The same two, limited to the processes whose real user is `owner`.
bool FindProcessesByName(const wchar_t* name, uid_t owner, std::vector<pid_t>& ids);
int KillProcessByName(const wchar_t* name, uid_t owner);

// The whole file in a malloc'd buffer with one extra zero byte (free it with
// free()); its length in *length when given. Null for a null argument, a file
// that cannot be opened, or an empty file.
char* ReadWholeFile(const wchar_t* path, const wchar_t* mode, size_t* length = nullptr);
// Writes, flushes and closes; always returns 0 (nothing when the file cannot
// be opened).
int WriteWholeFile(const wchar_t* path, const wchar_t* mode, const void* data, size_t size);

// ---- platform queries --------------------------------------------------------

// The system is newer than every version these ask about: at least 6.0 and
// 6.1 hold, exactly 6.0 does not.
bool IsWindows6OrLater();
bool IsWindows60();
bool IsWindows61OrLater();
// The machine runs a 64-bit kernel (x86-64, arm64, ...).
bool Is64BitWindows();
// The primary screen as the user interface reported it (SetScreenSize);
// 1024 x 768 until then.
int GetScreenWidth();
int GetScreenHeight();
void SetScreenSize(int width, int height);
// The user's application-data folder, created when missing; false (with a
// line) when its name is not UTF-8.
bool GetAppDataFolder(std::wstring& folder);

// ---- ICMP echo ---------------------------------------------------------------

struct IcmpPingReply {
    uint32_t address = 0;        // replying address, network byte order
    uint32_t roundTripTime = 0;  // milliseconds
};

constexpr uint32_t ERROR_UNEXP_NET_ERR = 59;

// One echo request of `payloadSize` bytes of 'E' to host (dotted IPv4 or a
// name, first IPv4 address). 1 when exactly one reply came back with status
// success and the same payload, with its address and round-trip time in
// *reply; else 0 with the reply status (or ERROR_UNEXP_NET_ERR for a payload
// mismatch) as the thread's last error.
int IcmpPing(const char* host, IcmpPingReply* reply, int ttl, int timeoutMs, int payloadSize);

// ---- services, firewall, locale ---------------------------------------------

// 0 for a null name or manager; otherwise the service is taken as being in
// the wanted state: 1, nothing changes.
int ControlWindowsService(uint32_t access, platform::SC_HANDLE manager, const wchar_t* serviceName, int start,
                          int automatic);
// 0 for a null service handle, else 1; nothing changes.
int SetServiceStartType(platform::SC_HANDLE service, platform::SC_HANDLE manager, int automatic);
// 0 (success) for a non-empty path and name; opens nothing. E_INVALIDARG
// otherwise.
int32_t AddFirewallException(const wchar_t* executablePath, const wchar_t* name);
// Sets the C library's LC_CTYPE to the user's default; the other arguments
// are recorded by nothing.
void InitLogSettings(const wchar_t* appFolder, const wchar_t* logFolder, const wchar_t* name, int level,
                     int enabled);
