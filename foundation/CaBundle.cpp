/*
 * Reads the CA file the deployment names and keeps one shared, unchanging result per path for the
 * process's life. DeploymentCaBundle looks up the current path under a mutex and calls Read only
 * for a path it has not seen, so a refused file is reported on stderr once.
 */
#include "foundation/CaBundle.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "foundation/Deployment.h"
#include "platform/files/Folders.h"
#include "platform/text/TerminalText.h"

namespace {

std::shared_ptr<const CaBundle> Read(const std::string& path) {
    auto bundle = std::make_shared<CaBundle>();
    bundle->path = path;
    // An empty path gives a bundle with no pem and no refusal; Taken is false for it, and its
    // requests use the system's CAs.
    if (path.empty()) return bundle;
    // A nonzero error from ReadOwnEntry refuses the file: the text is kept in the bundle and
    // printed once.
    if (int error = ReadOwnEntry(path, WalkForProgramFile(path), &bundle->pem)) {
        bundle->refusal = "ca_bundle " + path + " ignored: " + OwnEntryRefusal(error);
        platform::WriteTerminalLine(stderr, bundle->refusal);
    }
    return bundle;
}

}  // namespace

std::shared_ptr<const CaBundle> DeploymentCaBundle() {
    static std::mutex mutex;
    // Never deleted, so the cache outlives every static destructor.
    static auto* read = new std::map<std::string, std::shared_ptr<const CaBundle>>;  // by path; guarded
    const std::string path = CDeployment::GetInstance().Get(deployment::kCaBundle);
    std::lock_guard<std::mutex> lock(mutex);
    auto& bundle = (*read)[path];
    // Reading happens under the lock, so callers asking at the same time wait for the one read.
    if (!bundle) bundle = Read(path);
    return bundle;
}
