#pragma once
// Process-wide state of the update library: where it lives, its last status
// text, the host it reports to, the in-memory update record and the one
// download thread.
//
// AttachModule runs when the library is loaded and DetachModule when it is
// unloaded (tests call both directly on the static library). Detaching sets
// the stop flag, aborts the running transfer and joins the download thread;
// after that no host callback is made. Every function here is thread-safe;
// the record is guarded by one lock and handed out as copies.

#include <functional>
#include <string>

#include "updater/Casswin.h"
#include "updater/UpdateRecord.h"

class CHTTPClient;

namespace casswin {

// Records the library's path and folder, makes the folder the current
// directory when asked, and loads the deployment values from
// <folder>/config/deployment.ini, or from $LARKMOOR_DEPLOYMENT_FILE where
// CDeployment::ReadEnvironmentFile takes it.
// Clears the stop flag, so a test may attach again after detaching.
void AttachModule(const std::string& modulePath, bool changeDirectory);
void DetachModule();

std::string ModuleFolder();
// <folder>/update/<name>, and <folder>/update. Only for opening the folder
// and naming what runs: files in it are reached through its descriptor.
std::string UpdateFilePath(const std::wstring& name);
std::string UpdateFolder();

// The last status text: every step overwrites it; no export returns it.
void SetStatus(const std::wstring& text);
std::wstring GetLastStatus();

UpdateRecord GetUpdateRecord();
void SetUpdateRecord(const UpdateRecord& record);

// The host of the last DoUpdate (a copy) and its message id.
void SetHost(const CasswinHost* host, unsigned int message);
CasswinHost GetHost();
// Calls the host's send with the message when both are set and the library
// is not stopping.
void NotifyHost();

// The stop flag set by DetachModule.
bool IsStopping();
// The transfer that DetachModule must abort. Registering after the stop
// flag was set aborts the client at once.
void RegisterTransfer(CHTTPClient* client);
void UnregisterTransfer();

// The download thread. StartDownload refuses (and returns false with
// *running set) while one runs; it joins a finished one first, and starts
// `job` on a thread with a 512000-byte stack.
bool StartDownload(std::function<void()> job, bool* running);
bool IsDownloadRunning();

}  // namespace casswin
