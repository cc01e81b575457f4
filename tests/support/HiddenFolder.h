// An empty tmpfs over one of root's folders (/root, /run, /var/lib, ...) in
// a test child's own mount namespace, the build and source trees kept
// reachable: a clone in root's home (as the README's quick start puts it)
// or under /run must still be able to exec its own programs there. A tree
// counts as under the folder by its real path (a build reached through a
// link into /root) and by the path it is named by (a link under /root
// leading elsewhere); it is bound back at both.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hidden_folder {

// `path` is `folder` or lies below it (both without a trailing slash).
inline bool Within(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The path without "." and "..", as it is named (links left as they are).
inline std::string Lexical(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace hidden_folder

// In a child that has a mount namespace of its own (its mounts private):
// mounts an empty tmpfs with `options` over `folder`, then binds each of
// `keep` that lies under it back at the same paths. False when a mount
// fails.
inline bool HideFolder(const std::string& folder, const char* options,
                       const std::vector<std::string>& keep = {LARKMOOR_BINARY_DIR, LARKMOOR_SOURCE_DIR}) {
    using hidden_folder::Lexical;
    using hidden_folder::Within;
    char buffer[PATH_MAX];
    const std::string hidden = realpath(folder.c_str(), buffer) ? std::string(buffer) : Lexical(folder);
    struct Back {
        int fd;
        std::string at;
    };
    std::vector<Back> back;
    for (const std::string& k : keep) {
        if (!realpath(k.c_str(), buffer)) continue;
        const std::string real = buffer;
        std::vector<std::string> places;
        if (Within(real, hidden)) places.push_back(real);
        const std::string named = Lexical(k);
        if ((Within(named, hidden) || Within(named, Lexical(folder))) && named != real)
            places.push_back(named);
        for (const std::string& at : places) {
            int fd = open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return false;
            back.push_back({fd, at});
        }
    }
    bool ok = mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0;
    for (const Back& b : back) {
        std::error_code ignored;
        std::filesystem::create_directories(b.at, ignored);
        const std::string source = "/proc/self/fd/" + std::to_string(b.fd);
        ok = ok && mount(source.c_str(), b.at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        close(b.fd);
    }
    return ok;
}
