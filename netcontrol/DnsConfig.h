// DNS servers of our TUN connection and the DNS cache, for the command
// translator and start-up.
//
// When systemd-resolved answers on its socket from our network namespace,
// /usr/bin/resolvectl sets the link's servers, the catch-all routing domain
// "~." and the default route (started without a shell, argument vector
// only); withdrawal reverts the link. Each such link is recorded before
// anything is set on it and forgotten once reverted (ResolvectlRecord.h),
// so the start after a kill reverts it too. Otherwise the resolver file
// (deployment value "resolv_conf") is edited: before the first change it is
// saved byte for byte to <program folder>/config/resolv.conf.saved (mode
// 0600) and our written bytes recorded in resolv.conf.ours beside it, each
// a new file synced and renamed in, so a crash leaves no part of one; its
// "nameserver" lines are replaced and everything else kept; it is written
// in place, never renamed over (a bind-mounted file refuses rename).
// Withdrawal puts the saved bytes back; when another program rewrote the
// file meanwhile, its lines stay and only our nameserver lines give way to
// the original servers; a file with none of our lines left stays as it is.
// The file is used only where it lies in a folder of root's own that
// nobody else may write, reached through folders and links of root's own
// (OpenOwnEntry), the same whether or not the path is a link, and only when
// it is a regular file, opened without waiting; else it is left alone with
// a log line, and a refused connect saves nothing. A saved copy that
// cannot be read (a folder or a FIFO in its place) is no copy to give back:
// the connect leaves the file alone too. A link in the file's
// place is followed only while every hop is the one there at the save
// (resolv.conf.link beside the copy records them). A link put there since
// is left alone and the saved copy dropped; a copy without any record (an
// older run's) takes the link for the machine's own. The file is truncated
// only once it is known to be the one read. The saved copy is dropped only
// once given back; a restore whose write failed (a full disk, an I/O error,
// one that only close reports) keeps it, says so, and writes the original
// back whole at the next try.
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
// Tests: the saved copy's path (empty: the default); the record of our
// write lies beside it.
void SetSavedPathForTest(const std::string& path);
// Tests: run after the resolver file was read, before it is opened to be
// written (null: nothing).
void SetBeforeWriteForTest(std::function<void()> hook);
// Tests: the folder in place of /run where systemd-resolved's socket is
// looked for (empty: /run).
void SetRunFolderForTest(const std::string& path);

}  // namespace dnsconfig
