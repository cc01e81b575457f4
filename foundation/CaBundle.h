#pragma once
// The CA file the deployment's `ca_bundle` names: the certificates that
// vouch for the service (the account's password, the node list) and for
// the updater's version reply and download. Whoever could change that file
// could stand in for all of them, so it is read like the deployment file
// that names it: once, through one descriptor, as root only where the
// trust rule takes it (OpenOwnEntry; the program owner's exception only
// for a file that lies beside the program, as the deployment file does),
// and its bytes, never its path, go to every request (CHTTPClient).
//
// Thread-safe. A file is read once per path for the process's life.

#include <memory>
#include <string>

struct CaBundle {
    std::string path;     // the deployment's value; empty: the system's CAs
    std::string pem;      // the file's bytes, when it was taken
    std::string refusal;  // "ca_bundle <path> ignored: <reason>" when it was not
    bool Taken() const { return !path.empty() && refusal.empty(); }
};

// The bundle the deployment names now. A refused file is said once on
// stderr (escaped) and its requests verify against the system's CAs.
std::shared_ptr<const CaBundle> DeploymentCaBundle();
