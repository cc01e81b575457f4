// DNS servers of our TUN connection and the DNS cache, for the command
// translator and start-up.
//
// When systemd-resolved answers on its socket from our network namespace,
// /usr/bin/resolvectl sets the link's servers, the catch-all routing domain
// "~." and the default route (started without a shell, argument vector
// only); withdrawal reverts the link. Each such link is recorded before
// anything is set on it and forgotten once reverted (ResolvectlRecord.h),
// so the start after a kill reverts it too. Otherwise the resolver file
// (deployment value "resolv_conf") is edited and given back as
// ResolverFile.h says.
// Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dnsconfig {

bool SetServers(const std::string& ifname, const std::vector<std::string>& servers);
bool AddServer(const std::string& ifname, const std::string& server);
// True when nothing of ours stays: the saved original is back (or the file
// is another program's by now), or resolvectl reverted the link (or had
// nothing of ours to revert). False, with a line saying why, when the file
// was left as it is or the revert failed.
bool Withdraw(const std::string& ifname);
// The same when our TUN's link is not there to name: gone, or not known
// (its look-up failed). The resolver file needs no link and is given back
// as Withdraw does. resolvectl's settings live on the link: a link that is
// gone took them with it; one not known is reverted by the name we set it
// under, and stays (false, said) when that fails.
enum class Link { kGone, kUnknown };
bool WithdrawWithoutLink(Link link);
void FlushCaches();
// Start-up: a saved copy left by an earlier run (a crash) is given back
// as Withdraw does and dropped; each link an earlier run's record names is
// reverted through resolvectl and forgotten, or a line says why not (no
// systemd-resolved answers, the revert failed) and the record keeps it for
// the next start.
void ResetAtStartup();

// Tests: which way is taken (Auto: look for systemd-resolved) and what
// would have run in place of resolvectl (null: really run it).
enum class Backend { Auto, File, Resolvectl };
void SetBackendForTest(Backend backend);
void SetResolvectlRunnerForTest(std::function<int(const std::vector<std::string>&)> runner);
// Tests: the folder in place of /run where systemd-resolved's socket is
// looked for (empty: /run).
void SetRunFolderForTest(const std::string& path);

}  // namespace dnsconfig
