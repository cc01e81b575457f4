// The one rule for what root may take: a folder, a link or a file that
// root reads, writes, hands to a child or signals through. Root takes
// something only when nobody else can have chosen it: every folder and
// link from "/" to it belongs to root (or, not running as root, to this
// process's user), none may be written by others unless it is sticky
// (like /tmp, whose entries stay their owners'), the last folder may not
// be written by its group or others at all, no link lies on procfs, and a
// file is a regular file of such an owner that neither its group nor
// others may write.
//
// The walk itself (one folder at a time through descriptors, links read
// by their text) is OpenOwnFolder / OpenOwnEntry in Folders.h; what each
// step must be is decided here, once.
//
// The one exception: the owner of the running program's file. A user who
// owns the program root runs (their own build, started through sudo)
// already chose everything root does; what lies beside that program is
// theirs too and gives them nothing more. The exception is asked for by
// name (kProgramOwnerToo) and only where root takes what belongs to the
// program: the smart-DNS templates (the program folder's unbound/ and the
// folder larkmoor-smartdns --folder names), the deployment file beside
// the program (its config/deployment.ini), and the CA file, rule files and
// profiles (config.ini, dns.ini, the skin's) where they lie beside the
// program (WalkForProgramFile). Nothing root writes, nothing it hands to a
// child as its configuration folder, and no path from the environment
// takes it.
//
// Links, hard and symbolic, get one answer: a link is judged by who could
// have made it, and the file it leads to by the same rule as any file.
// Only an accepted owner can make a name in a folder the rule takes (no
// one else may write it), or own a link the rule follows; under the
// exception that is the program owner, who could as well have built the
// program to read the file itself. So their link of either kind to a file
// of root's (say a root-only one) is taken, and nobody else can make one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Flags of the walk (OpenOwnFolder, OpenOwnEntry, OpenOwnFileAt).
enum : unsigned {
    kFollowOwnLinks = 1,   // follow a link of an accepted owner; without it any link is refused
    kCreateMissing = 2,    // make a missing folder under its checked parent
    kProgramOwnerToo = 4,  // the one exception above
};

// The owner of the running program's file (/proc/self/exe), looked up
// once; root's (0) when it cannot be told.
uid_t ProgramOwner();

// The walk for a file root reads that may belong to the program (a CA
// file, a rule file): links of accepted owners followed, and the program
// owner's exception only where `path` lies in the program's folder or
// below it, by its own text.
unsigned WalkForProgramFile(const std::string& path);

// Whether `uid` may own a step under `flags`: root, this process's user,
// and with kProgramOwnerToo the program's owner.
bool IsAcceptedOwner(uid_t uid, unsigned flags);

// The verdicts on one step, each 0 when it may be taken, else the errno
// the walk fails with:
//  - a folder to go on from (`last` false) or to end in: EPERM when it is
//    no folder of an accepted owner's, or others may write it (in the
//    middle only sticky);
//  - a link (its own status, not its target's): EPERM when another owns it;
//  - a file: ENXIO for no regular file (a FIFO, socket or device, whose
//    open may wait or act), EACCES for another's or one its group or
//    others may write.
int FolderVerdict(const struct stat& folder, bool last, unsigned flags);
int LinkVerdict(const struct stat& link, unsigned flags);
int FileVerdict(const struct stat& file, unsigned flags);
