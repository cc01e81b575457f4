// The desktop's proxy setting (GNOME's org.gnome.system.proxy), changed for
// the person at the desktop and put back afterwards.
//
// /usr/bin/gsettings runs as the desktop user with a fixed argument vector
// and that user's session environment. Where the session has no bus (and no
// GLib keyfile settings backend is chosen) or the proxy schema is missing,
// every call is a no-op that logs one line on stderr.
//
// Before the first change the old values (mode, ignore-hosts, the http and
// https hosts and ports) and the values we set go to a record file (mode
// 0600) that stays until they are restored, so that a crashed run's values
// are restored by the next Restore. Restore puts an old value back only where
// the setting still holds the value we set: one the user changed since is
// kept. Calls are serialised; any thread may call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/DesktopUser.h"

namespace platform {

class GnomeSystemProxy {
public:
    struct Options {
        DesktopAccount account;
        std::vector<std::string> environment;  // the child's whole environment
        std::string gsettingsPath = "/usr/bin/gsettings";
        std::string recordPath;  // where the saved values wait to be restored
    };

    explicit GnomeSystemProxy(Options options);

    // For the desktop user (DesktopUser) in their session environment.
    static Options DesktopOptions(const std::string& recordPath);

    // Whether the desktop user's session can be changed at all.
    bool Available();

    // Manual proxy host:port for http and https; extraIgnoreHosts are added
    // to the hosts that go direct. False when nothing was changed.
    bool Apply(const std::string& host, int port, const std::vector<std::string>& extraIgnoreHosts);

    // Restores what the record holds (nothing to do is success). The record
    // stays when the setting cannot be reached.
    bool Restore();

    // Whether a record waits to be restored.
    bool HasRecord() const;

private:
    struct Entry {
        std::string schema, key, saved, ours;
    };

    bool Get(const std::string& schema, const std::string& key, std::string* value);
    bool Set(const std::string& schema, const std::string& key, const std::string& value);
    bool LoadRecord(std::vector<Entry>* entries) const;
    bool SaveRecord(const std::vector<Entry>& entries) const;

    Options options_;
    std::mutex mutex_;
};

}  // namespace platform
