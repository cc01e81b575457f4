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
// link is left it is removed.
//
// Only our TUN's links are ever set, so a line names a link of ours only in
// their name form (orvexN, TunDriver.h): any other (another program's link,
// a name resolvectl would take for an option, a path) names nothing of
// ours, is never handed to resolvectl, and is dropped from the record,
// said. A run lays one link at a time, and a link stays recorded only while
// its revert fails, so a record of more than kMaxRecordedLinks names is not
// ours: it is refused whole (nothing reverted, nothing added; said) and
// left as it is.
// Not thread-safe: DnsConfig calls it under its lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dnsconfig {

inline constexpr size_t kMaxRecordedLinks = 8;

// Adds `ifname` to the record. False, with *why, when it cannot be kept
// (no link of ours, the record full or refused, a write that failed).
bool RecordLink(const std::string& ifname, std::string* why);
// Takes `ifname` out of the record. One that stays (the record could not
// be written) is reverted once more by the next start, which changes nothing.
void ForgetLink(const std::string& ifname);
// The links recorded; none when there is no record or it cannot be read
// or is refused (*why then says why, else it is cleared). Lines that name
// no link of ours go to *dropped (as they stood) and out of the record.
std::vector<std::string> RecordedLinks(std::string* why, std::vector<std::string>* dropped);

}  // namespace dnsconfig
