// The person at the desktop when the program runs as root through sudo or
// pkexec: what it opens or lists for them runs with their ids, never root's.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/ChildProcess.h"

namespace platform {

struct DesktopAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;  // the login shell; empty when the account names none
};

// Who started the program, as sudo (SUDO_UID) and pkexec (PKEXEC_UID) say
// in `env`, an array of "NAME=value" ending in a null pointer (environ, or
// the pre-initialiser's envp). Of a name given twice the first value
// counts, as for getenv. Allocates nothing and needs no library started:
// the pre-initialiser runs it before any.
struct Starter {
    // Either name is given, whatever its value: another user started the
    // program through sudo or pkexec, and root takes nothing of theirs.
    bool byAnotherUser = false;
    // SUDO_UID's value, else PKEXEC_UID's, the first that is a plain
    // decimal number below (uid_t)-1; false when neither is.
    bool userKnown = false;
    uid_t user = 0;
};
Starter StarterIn(const char* const* env);

// Whether the kernel confirms that `user` started this process, as
// SUDO_UID or PKEXEC_UID say: in an environment handed over by `su`
// without `-`, `su -m` or doas with keepenv, both are anyone's to write.
// Where a log-in set this process's login uid (/proc/self/loginuid, kept
// through sudo, pkexec and su alike), it must be `user`. Where none did, the
// nearest ancestor not running as root (by real uid) must be `user`'s:
// sudo and pkexec run as root, and so does what they start, but the shell
// or desktop they were started from is the user's; after `su` that is the
// account the root shell was opened in, whatever it names. Each ancestor is
// held by a pidfd while its status is read, so a number reused meanwhile
// names nobody. False with the reason in *why.
bool KernelConfirmsStarter(uid_t user, std::string* why);

// The user StarterIn(environ) names, else our real uid.
uid_t DesktopUser();

// The account of `uid` from the password database; false when unknown.
bool LookupAccount(uid_t uid, DesktopAccount* account);

// The environment for a child that runs as `account` in the desktop
// session: HOME, USER, LOGNAME, SHELL, a fixed PATH and, from our own
// environment, only the session's variables: its display (DISPLAY,
// XAUTHORITY, WAYLAND_DISPLAY), bus and runtime folder
// (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR), desktop (XDG_CURRENT_DESKTOP,
// XDG_SESSION_TYPE, DESKTOP_SESSION), search paths (XDG_DATA_DIRS,
// XDG_CONFIG_DIRS) and language (LANG, LANGUAGE, LC_*). Without
// DBUS_SESSION_BUS_ADDRESS the user's /run/user/<uid>/bus is used when it
// exists.
std::vector<std::string> DesktopSessionEnvironment(const DesktopAccount& account);

// Whether `name` is one of those session variables.
bool IsSessionVariable(std::string_view name);

// Keeps the session's variables as they are now: from then on
// DesktopSessionEnvironment takes them from here, not from our environment,
// which root then reduces to its own (platform/desktop/RootEnvironment.h).
// Call it before any thread starts.
void KeepDesktopSession();

// Spawn options for a child that runs as `account` (its ids and groups)
// with exactly `environment`.
SpawnOptions SpawnAsAccount(const DesktopAccount& account, std::vector<std::string> environment);

}  // namespace platform
