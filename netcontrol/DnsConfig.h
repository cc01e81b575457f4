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
// ResolverFile.h says. Which of the two a connect takes is its Way, asked
// once; the give-back never asks again.
// Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "netcontrol/GiveBackAnswer.h"

namespace dnsconfig {

// The way our DNS servers are laid for a connect: chosen once, before
// anything is set, and recorded with the rest of what the connect laid, so
// the give-back takes that way whatever answers by then (systemd-resolved
// started or stopped meanwhile).
struct Way {
    enum Kind { kNone, kResolverFile, kResolvectl };
    Kind kind = kNone;
    std::string link;  // kResolvectl: the link its settings are on
    friend bool operator==(const Way&, const Way&) = default;
};
// resolvectl on `ifname` where systemd-resolved answers here, else the
// resolver file.
Way ChooseWay(const std::string& ifname);
// False, with a line saying why, when nothing was set (the file left as it
// is, the link not recorded) or a part failed.
bool SetServers(const Way& way, const std::vector<std::string>& servers);
// The servers there, and `server` after them.
bool AddServer(const Way& way, const std::string& server);

// What became of the link a way was laid on, for its give-back: ours still
// (its index and name as at the connect), gone (or another program's link
// by now: ours went, and our settings with it), or not known (the kernel
// did not answer).
enum class Link { kOurs, kGone, kUnknown };
// Gives back what the way laid. The resolver file needs no link: its
// original is put back whatever `link` says. resolvectl's settings are
// forgotten with a link that is gone, else reverted by the name they were
// set under. kGone when nothing of ours stays; kStays, said, when the file
// was left as it is or the revert failed; kNotAnswered, said, when
// systemd-resolved does not answer now. What stays keeps its record (the
// saved copy, resolvectl.links) for a later give-back or the next start.
GiveBackAnswer Withdraw(const Way& way, Link link);
void FlushCaches();
// Start-up: a saved copy left by an earlier run (a crash) is given back
// as Withdraw does and dropped; each link an earlier run's record names is
// reverted through resolvectl and forgotten, or a line says why not (no
// systemd-resolved answers, the revert failed) and the record keeps it for
// the next start.
void ResetAtStartup();

// Tests: whether systemd-resolved answers here (Auto: look for it), and
// what would have run in place of resolvectl (null: really run it).
enum class Backend { Auto, File, Resolvectl };
void SetBackendForTest(Backend backend);
void SetResolvectlRunnerForTest(std::function<int(const std::vector<std::string>&)> runner);
// Tests: the folder in place of /run where systemd-resolved's socket is
// looked for (empty: /run).
void SetRunFolderForTest(const std::string& path);

}  // namespace dnsconfig
