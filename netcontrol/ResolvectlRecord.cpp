#include "netcontrol/ResolvectlRecord.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files/Folders.h"
#include "platform/files/ReadToEnd.h"
#include "platform/files/ReplaceFile.h"
#include "platform/files/RunFolder.h"

namespace dnsconfig {

namespace {

constexpr char kRecordName[] = "resolvectl.links";
// A few link names; more is no record of ours.
constexpr size_t kMaxRecordBytes = 64 * 1024;

bool IsLinkName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name[0] == '-' || name == "." || name == "..")
        return false;
    return name.find_first_of("/: \t\r\n\v\f") == std::string::npos;
}

// The run folder, held open from its check, or -1 with *why.
int OpenFolder(std::string* why) {
    std::string folder;
    return platform::OpenRunFolder(&folder, why);
}

// The links of the record in the open folder `dir`; false with *why.
bool ReadLinks(int dir, std::vector<std::string>* links, std::string* why) {
    links->clear();
    int fd = OpenOwnFileAt(dir, kRecordName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *why = std::string(kRecordName) + ": " + OwnEntryRefusal(errno);
        return false;
    }
    std::string text;
    bool read = ReadToEnd(fd, kMaxRecordBytes, &text);
    int error = errno;
    close(fd);
    if (!read) {
        *why = std::string(kRecordName) + ": " +
               (error == EFBIG ? "larger than a record of links" : strerror(error));
        return false;
    }
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(at, end - at);
        if (IsLinkName(name) && std::find(links->begin(), links->end(), name) == links->end())
            links->push_back(name);
        at = end + 1;
    }
    return true;
}

bool WriteLinks(int dir, const std::vector<std::string>& links, std::string* why) {
    if (links.empty()) {
        if (unlinkat(dir, kRecordName, 0) == 0 || errno == ENOENT) return true;
        *why = std::string(kRecordName) + ": " + strerror(errno);
        return false;
    }
    std::string text;
    for (const std::string& link : links) text += link + "\n";
    if (platform::ReplaceFileAt(dir, kRecordName, text, 0600)) return true;
    *why = std::string(kRecordName) + ": " + strerror(errno);
    return false;
}

}  // namespace

bool RecordLink(const std::string& ifname, std::string* why) {
    if (!IsLinkName(ifname)) {
        *why = "\"" + ifname + "\" is no link name";
        return false;
    }
    int dir = OpenFolder(why);
    if (dir < 0) return false;
    std::vector<std::string> links;
    bool recorded = ReadLinks(dir, &links, why);
    if (recorded && std::find(links.begin(), links.end(), ifname) == links.end()) {
        links.push_back(ifname);
        recorded = WriteLinks(dir, links, why);
    }
    close(dir);
    return recorded;
}

void ForgetLink(const std::string& ifname) {
    std::string why;
    int dir = OpenFolder(&why);
    if (dir < 0) return;
    std::vector<std::string> links;
    auto at = links.end();
    if (ReadLinks(dir, &links, &why) && (at = std::find(links.begin(), links.end(), ifname)) != links.end()) {
        links.erase(at);
        WriteLinks(dir, links, &why);
    }
    close(dir);
}

std::vector<std::string> RecordedLinks(std::string* why) {
    why->clear();
    std::vector<std::string> links;
    int dir = OpenFolder(why);
    if (dir < 0) return links;
    ReadLinks(dir, &links, why);
    close(dir);
    return links;
}

}  // namespace dnsconfig
