// The links whose DNS settings this machine's runs set through resolvectl,
// kept where a killed run's record outlives it: systemd-resolved keeps a
// link's servers, routing domain and default route until they are reverted
// or the link goes, whatever became of the process that set them, so the
// next start reverts what the record names (DnsConfig.h's ResetAtStartup).
//
// The record is "resolvectl.links" in the run folder (RunFolder.h: root's
// own, written by nobody else; emptied by a reboot, as resolved's own
// settings are), one link name a line. A link is recorded before anything
// is set on it, so a kill in between leaves at most a link with nothing of
// ours, whose revert changes nothing; it leaves the record once reverted.
// The file is written as a new file (0600) synced and renamed in, and read
// only as a regular file of root's, neither ever through a link; once no
// link is left it is removed. A line that is no interface name (empty,
// longer than the kernel's names, with a slash, a colon or white space, or
// starting with '-', which resolvectl would take for an option) names no
// link of ours and is dropped.
// Not thread-safe: DnsConfig calls it under its lock.
#pragma once

#include <string>
#include <vector>

namespace dnsconfig {

// Adds `ifname` to the record. False, with *why, when it cannot be kept.
bool RecordLink(const std::string& ifname, std::string* why);
// Takes `ifname` out of the record. One that stays (the record could not
// be written) is reverted once more by the next start, which changes nothing.
void ForgetLink(const std::string& ifname);
// The links recorded; none when there is no record or it cannot be read
// (*why then says why, else it is cleared).
std::vector<std::string> RecordedLinks(std::string* why);

}  // namespace dnsconfig
