// Folders for files of our own: made like `mkdir -p`, or walked one folder
// at a time through descriptors so that nobody but root (or, not running as
// root, this user) can have changed a folder between its check and its use.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <vector>

#include "platform/files/TrustRule.h"

// Creates a folder and every missing parent (like `mkdir -p`), new ones with
// the given mode. True when the path is a folder afterwards.
bool MakeFolders(const std::string& path, mode_t mode = 0700);

// Opens the absolute folder `path` from "/" one folder at a time through
// descriptors (O_PATH, close-on-exec), holding each folder and link to the
// trust rule (TrustRule.h; `flags` of its walk) before anything in it is
// opened. A link's target is walked by the same rule. What the walk
// accepts is what the kernel opens by that path: a link is followed only
// by its text, so a link on procfs (/proc/self/cwd, /proc/<pid>/fd/N,
// /proc/<pid>/root, /proc/self itself, and so /dev/stdin and /dev/fd/N),
// which the kernel follows straight to its object, perhaps in a user's own
// mount namespace, whatever its text reads, is refused (EXDEV). A folder
// made with kCreateMissing gets `mode` (less the umask) and is checked like
// the rest. "." and ".." are refused in `path`. Returns the descriptor, or
// -1 with errno set (EPERM when a folder or a link breaks the rule, EXDEV
// at a link on procfs).
int OpenOwnFolder(const std::string& path, unsigned flags = 0, mode_t mode = 0700);

// Opens the regular file at the absolute `path` with open(2)'s `flags` (and
// `mode` for O_CREAT; O_NOFOLLOW and close-on-exec added) from its folder,
// which must pass OpenOwnFolder with the walk's `walk` flags (links of an
// accepted owner's followed unless taken out); a file that was there must
// pass the trust rule's FileVerdict (EACCES otherwise).
// Nothing but a regular file is opened: the entry's type is learnt first
// through an O_PATH descriptor, which opens nothing, and the file is opened
// through that descriptor (OpenRegularAt), so a device or a FIFO named
// there is never opened (ENXIO). An entry that is a link is followed hop
// by hop through descriptors, each target's folder walked by the same
// rule from the link's folder (or "/"), ".." taken as the kernel takes
// it (the parent of the folder reached, a link's target's as well), up to
// the kernel's bound on links in all; a link on procfs is refused as in
// OpenOwnFolder. With O_CREAT a missing entry is
// made; with O_CREAT | O_EXCL a link is never followed (EEXIST). `hops`, when given,
// gets the text of each link that stood in the entry's place, in order
// (the path's last name, then each target's), also when the open fails;
// links of folders on the way are followed but not listed. Returns the
// descriptor, or -1 with errno set (EPERM when a folder or a link breaks
// the rule, EXDEV at a link on procfs; EISDIR when a link's target names a
// folder by its form).
int OpenOwnEntry(const std::string& path, int flags, mode_t mode = 0,
                 std::vector<std::string>* hops = nullptr, unsigned walk = kFollowOwnLinks);

// The folder `name` in the open folder `folder` (which passed the rule),
// never through a link, held to the rule as a last folder (EPERM); with
// kCreateMissing made (mode `mode`) when missing. An O_PATH descriptor, or
// -1 with errno set.
int OpenOwnFolderAt(int folder, const std::string& name, unsigned walk = 0, mode_t mode = 0700);

// The entry `name` of the open folder `folder` (which passed the rule),
// opened as OpenRegularAt opens it and, unless this call made it, held to
// the rule's FileVerdict (EACCES).
int OpenOwnFileAt(int folder, const std::string& name, int flags, mode_t mode = 0, unsigned walk = 0);

// The entry `name` of the open, checked folder `folder` opened with
// open(2)'s `flags` (O_NOFOLLOW and close-on-exec added), but only a
// regular file: its type is learnt first through an O_PATH descriptor,
// which opens nothing, and the file is then opened through that very
// descriptor (OpenLooked), never again by name, so a device or a FIFO put
// there at any moment is never opened (for some an open is an action of
// its own). -1 with ELOOP at a link (EEXIST with O_CREAT | O_EXCL, so that
// it is never followed), ENXIO at anything else that is no regular file.
int OpenRegularAt(int folder, const std::string& name, int flags, mode_t mode = 0);

// The file an O_PATH descriptor `look` stands for, opened with open(2)'s
// `flags` (close-on-exec added; O_CREAT, O_EXCL and O_NOFOLLOW, which mean
// nothing here, taken out): the very object looked at, whatever its name
// leads to meanwhile. Calls nothing but open(2), so a forked child may use
// it. Its type is the caller's to have checked.
int OpenLooked(int look, int flags);

// The file at `path` opened for reading (close-on-exec, never waited
// for): as root only where OpenOwnEntry takes it with `walk`, as any other
// user any regular file (ENXIO for anything else). The descriptor, or -1
// with errno set.
int OpenOwnReadable(const std::string& path, unsigned walk);

// The whole text of that file, read from that one descriptor, never again
// by name. 0 when read, else the errno (EFBIG when it holds more than
// kMaxOwnEntryBytes); `text` is empty then.
int ReadOwnEntry(const std::string& path, unsigned walk, std::string* text);
// What ReadOwnEntry takes at most: the files it serves (a deployment file,
// a CA bundle) are pages of text, and one that someone can grow must not
// take all of memory.
constexpr size_t kMaxOwnEntryBytes = 1u << 20;

// Why OpenOwnEntry or OpenOwnFolder failed with `error`, in words for a
// log line ("not found", "not a regular file", ...).
const char* OwnEntryRefusal(int error);

// Whether a process of ours may write at `path` (absolute): always when it
// does not run as root; as root only when the folder exists and
// OpenOwnFolder accepts it, links of root's followed and none on procfs.
// Root follows no folder that another user could change: HOME, XDG_* or
// LARKMOOR_* handed over from a user's environment must not make root
// create files where that user chooses, nor name a folder of the user's
// mount namespace through /proc. A missing folder is nobody's yet: see
// MakeRootsOwnPath.
bool IsRootsOwnPath(const std::string& path);

// IsRootsOwnPath after making, as root, the missing folders of `path` under
// their checked parents (mode `mode`). Not running as root nothing is made
// here (callers make their folders as they always did) and the result is
// true.
bool MakeRootsOwnPath(const std::string& path, mode_t mode = 0700);

// Removes the entry `name` of the open folder `folder` and, when it is a
// folder, everything in it, through descriptors and never through a link
// (a link is removed itself). True when it is gone.
bool RemoveTreeAt(int folder, const std::string& name);

// The names in the open folder `folder` (any descriptor of it, O_PATH
// too), without "." and "..". False when it cannot be read.
bool ReadFolderNames(int folder, std::vector<std::string>* names);
