// CUnboundController: smart DNS, a local unbound resolver run as our child.
//
// The controller fills two configuration templates (the main configuration
// and the forward zone of domestic names) and starts /usr/sbin/unbound in the
// foreground with the generated main configuration. Templates come from
// <program folder>/unbound/; generated files go to the configuration folder
// (/etc/unbound/larkmoor by default, where the distribution's confinement
// profile lets the resolver read). The four forwarders are deployment values
// read at construction.
//
// Every folder and file here is held to the trust rule (TrustRule.h): the
// templates with the program owner's exception (they are the program's),
// the configuration folder and everything in it as root's own all the way,
// an output that stands there already too. The configuration folder is
// opened once per step and used only through that descriptor: the files
// are written through it, and the resolver is started in it (its working
// folder entered by descriptor) with its configuration named relative to
// it, so that a rename of the folder after the check changes nothing the
// resolver reads. Forwarders that are not dotted IPv4 are refused; then
// nothing is written. Generated files are written whole (temporary file,
// then rename).
//
// Only a resolver this controller started is ever stopped: the child it
// holds, or the one a crashed run recorded in the configuration folder
// (root's own: a record anyone else could write names nothing), when pid,
// start time and executable all match. Thread-safe.
#pragma once

#include <sys/types.h>
#include <mutex>
#include <string>

#include "foundation/Singleton.h"
#include "netcontrol/GiveBackAnswer.h"

class CUnboundController : public CSingleton<CUnboundController> {
public:
    static constexpr const char* kDefaultConfigDirectory = "/etc/unbound/larkmoor";
    static constexpr const char* kDefaultResolverPath = "/usr/sbin/unbound";

    // folder: the program folder; the templates are below folder + "/unbound".
    // An empty folder changes nothing. Gives back what an earlier run left
    // (RemoveLeftBehind) and deletes the generated service.conf so that the
    // next start writes it afresh. Called once at the program's start, after
    // the configuration folder is chosen.
    void SetDirectory(const std::wstring& folder);
    // What a run of ours that was killed, or ended at the end's deadline,
    // left of smart DNS: its resolver, still running after a kill, is ended
    // (as Stop ends a recorded one), and the files its start wrote are
    // removed, as its record in the configuration folder (root's own) names
    // them; the record with them (all kept when that resolver does not
    // end, for the next try). Without a record nothing changes: a run
    // that stopped its resolver (larkmoor-connect at its end, a connect that
    // failed) removed it, and its files stay for the next start to reuse.
    void RemoveLeftBehind();
    // Where generated files go (tests pick their own folder).
    void SetConfigDirectory(const std::string& folder);
    // The resolver program (tests name a missing one).
    void SetResolverPath(const std::string& path);

    void DeleteServiceConf();
    bool WriteForwardZoneConf();
    bool WriteServiceConf();
    bool WriteConfigs();
    // The resolver program and both generated files exist.
    bool CheckFiles();
    // Why the last of the steps above, or Start, failed: the value, file or
    // folder at fault and what is wrong with it ("the template folder
    // /opt/x/unbound: not found"); empty after a success.
    std::string Failure() const;
    // Ends our resolver (SIGTERM, SIGKILL after 2 s): the child we hold, and
    // one an earlier run recorded. kStays when a recorded resolver did not
    // end (its signals refused, or still running 2 s after SIGKILL): said
    // on standard error, and its record kept for the next stop or start.
    GiveBackAnswer Stop();
    // Removes the files (and the forward-zone folder) that Start wrote
    // since the last removal, as far as the configuration folder is still
    // the one the rule takes; a file that stood there before (an edited
    // zone) stays. A connect that fails, or a disconnect, leaves nothing of
    // its smart DNS behind.
    void RemoveWrittenConfigs();
    // Whether the resolver we started is still running.
    bool IsRunning();
    // Stops an earlier resolver of ours, writes the configuration, starts
    // the resolver and waits until it listens on its TCP port, the last it
    // takes (at most 10 s), then 500 ms more; true when it still runs then.
    bool Start();

    // Paths below the template folder and the configuration folder.
    std::string TemplateFolder() const;
    std::string ServiceConfPath() const;
    std::string ForwardZoneConfPath() const;
    std::string RunRecordPath() const;

private:
    friend class CSingleton<CUnboundController>;
    CUnboundController();

    // With mutex_ held:
    GiveBackAnswer StopLocked();
    std::string InvalidValue() const;
    bool Fail(std::string why);  // false
    // The resolver the record in conf names: kGone when none runs (or the
    // record names no resolver of ours), kStays when it did not end.
    GiveBackAnswer EndRecordedResolver(int conf);
    int OpenConfigFolder(bool create);
    int OpenTemplateFolder();
    bool HoldConfigFolder(int* conf);
    int ExistingOutput(int* conf, const char* sub, const char* name);
    bool WriteForwardZoneAt(int* conf);
    bool WriteServiceAt(int* conf);
    bool CheckFilesAt(int conf);

    mutable std::mutex mutex_;
    std::string folder_;  // template folder, empty until SetDirectory
    std::string configFolder_ = kDefaultConfigDirectory;
    std::string resolverPath_ = kDefaultResolverPath;
    std::string forwardZoneTemplateName_ = "template.china-list.conf";
    std::string mainForwarder1_;
    std::string mainForwarder2_;
    std::string zoneForwarder1_;
    std::string zoneForwarder2_;
    pid_t child_ = -1;  // our running resolver, -1 for none
    // What Start wrote that stood nowhere before, for RemoveWrittenConfigs.
    bool wroteZone_ = false;
    bool madeZoneFolder_ = false;
    bool wroteService_ = false;
    std::string failure_;  // see Failure()
};
