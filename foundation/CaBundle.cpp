#include "foundation/CaBundle.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "foundation/Deployment.h"
#include "platform/Folders.h"
#include "platform/ProcessPaths.h"
#include "platform/TerminalText.h"

namespace {

// Beside the program: in its folder or below, by the path's own text. A
// link there that leads out is walked without the exception's help only
// where it is the program owner's own (OpenOwnEntry follows it by the
// same flags), so nothing of a third user's is taken either way.
bool BesideTheProgram(const std::string& path) {
    const std::string folder = platform::GetExecutableFolder();
    return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

std::shared_ptr<const CaBundle> Read(const std::string& path) {
    auto bundle = std::make_shared<CaBundle>();
    bundle->path = path;
    if (path.empty()) return bundle;
    unsigned walk = kFollowOwnLinks | (BesideTheProgram(path) ? kProgramOwnerToo : 0u);
    if (int error = ReadOwnEntry(path, walk, &bundle->pem)) {
        bundle->refusal = "ca_bundle " + path + " ignored: " + OwnEntryRefusal(error);
        platform::WriteTerminalLine(stderr, bundle->refusal);
    }
    return bundle;
}

}  // namespace

std::shared_ptr<const CaBundle> DeploymentCaBundle() {
    static std::mutex mutex;
    static auto* read = new std::map<std::string, std::shared_ptr<const CaBundle>>;  // by path; guarded
    const std::string path = CDeployment::GetInstance().Get(deployment::kCaBundle);
    std::lock_guard<std::mutex> lock(mutex);
    auto& bundle = (*read)[path];
    if (!bundle) bundle = Read(path);
    return bundle;
}
