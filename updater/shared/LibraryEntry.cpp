// Load and unload of libcasswin.so. Only the shared library carries this
// file; the static library under the tests is attached by hand.

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "updater/UpdaterState.h"

namespace {

__attribute__((constructor)) void OnLoad() {
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&OnLoad), &info) != 0 && info.dli_fname != nullptr) {
        // dli_fname is the name the host passed to dlopen, which may be
        // relative to a directory we are about to leave.
        char resolved[PATH_MAX];
        path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    }
    casswin::AttachModule(path, true);
}

__attribute__((destructor)) void OnUnload() { casswin::DetachModule(); }

}  // namespace
