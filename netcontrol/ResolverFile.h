// The resolver file (deployment value "resolv_conf"), borrowed for our DNS
// servers where systemd-resolved does not answer (DnsConfig.h chooses).
//
// Before the first change the file is saved byte for byte to
// <program folder>/config/resolv.conf.saved (mode 0600) and our written
// bytes recorded in resolv.conf.ours beside it, each a new file synced and
// renamed in, so a crash leaves no part of one; its "nameserver" lines are
// replaced and everything else kept; it is written in place, never renamed
// over (a bind-mounted file refuses rename). The give-back puts the saved
// bytes back; when another program rewrote the file meanwhile, its lines
// stay and only our nameserver lines give way to the original servers; a
// file with none of our lines left stays as it is.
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

namespace resolverfile {

// The file's nameserver lines become `servers`, the original saved first.
// False, with a line saying why, when the file was left as it is.
bool SetServers(const std::vector<std::string>& servers);
// The file's servers as they are, and `server` after them.
bool AddServer(const std::string& server);
// True when nothing of ours stays: the saved original is back (or the file
// is another program's by now), or nothing was saved. False, with a line
// saying why, when the file was left as it is and the copy kept.
bool GiveBack();

// Tests: the saved copy's path (empty: the default); the record of our
// write lies beside it.
void SetSavedPathForTest(const std::string& path);
// Tests: run after the resolver file was read, before it is opened to be
// written (null: nothing).
void SetBeforeWriteForTest(std::function<void()> hook);

}  // namespace resolverfile
