/*
 * Each public call opens the run folder, reads the record into a list through ReadLinks, changes
 * that list in memory, writes it back through WriteLinks and closes the folder again. ReadLinks
 * keeps only names IsOurTunName accepts, each once. A missing record reads as an empty list, and
 * an empty list removes the file.
 */
#include "netcontrol/ResolvectlRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netcontrol/TunDriver.h"
#include "platform/files/Folders.h"
#include "platform/files/ReadToEnd.h"
#include "platform/files/ReplaceFile.h"
#include "platform/files/RunFolder.h"

namespace dnsconfig {

namespace {

constexpr char kRecordName[] = "resolvectl.links";
// A few link names; more is no record of ours.
constexpr size_t kMaxRecordBytes = 64 * 1024;

// The run folder, held open from its check, or -1 with *why.
int OpenFolder(std::string* why) {
    // Only the descriptor is used; the folder's path is discarded.
    std::string folder;
    return platform::OpenRunFolder(&folder, why);
}

// The links of the record in the open folder `dir`, lines that name none
// of ours in *dropped (when given); false with *why.
bool ReadLinks(int dir, std::vector<std::string>* links, std::string* why,
               std::vector<std::string>* dropped = nullptr) {
    links->clear();
    int fd = OpenOwnFileAt(dir, kRecordName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // No record yet is no error: the list stays empty.
        if (errno == ENOENT) return true;
        *why = std::string(kRecordName) + ": " + OwnEntryRefusal(errno);
        return false;
    }
    std::string text;
    bool read = ReadToEnd(fd, kMaxRecordBytes, &text);
    // Saved before close(), which may change errno.
    int error = errno;
    close(fd);
    if (!read) {
        *why = std::string(kRecordName) + ": " +
               (error == EFBIG ? "larger than a record of links" : strerror(error));
        return false;
    }
    std::vector<std::string> lines;
    // Splits on LF and skips empty lines, so "orvex0\n\norvex1" gives two lines and a missing
    // final LF still ends the last line.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Counted before filtering, so foreign names and duplicates count too: nine lines are refused
    // even if only one of them names a link of ours.
    if (lines.size() > kMaxRecordedLinks) {
        *why = std::string(kRecordName) + ": names " + std::to_string(lines.size()) + " links, more than " +
               std::to_string(kMaxRecordedLinks) + " our runs lay: not ours, left as it is";
        return false;
    }
    for (const std::string& name : lines) {
        if (!IsOurTunName(name)) {
            if (dropped != nullptr) dropped->push_back(name);
        } else if (std::find(links->begin(), links->end(), name) == links->end()) {
            links->push_back(name);
        }
    }
    return true;
}

bool WriteLinks(int dir, const std::vector<std::string>& links, std::string* why) {
    if (links.empty()) {
        // ENOENT counts as done, so removing an absent record succeeds.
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
    if (!IsOurTunName(ifname)) {
        *why = "\"" + ifname + "\" is no link of ours";
        return false;
    }
    int dir = OpenFolder(why);
    if (dir < 0) return false;
    std::vector<std::string> links;
    bool recorded = ReadLinks(dir, &links, why);
    // A link already recorded writes nothing and returns true.
    if (recorded && std::find(links.begin(), links.end(), ifname) == links.end()) {
        // With eight links recorded a ninth is refused.
        if (links.size() >= kMaxRecordedLinks) {
            *why = std::string(kRecordName) + ": full (" + std::to_string(kMaxRecordedLinks) + " links)";
            recorded = false;
        } else {
            links.push_back(ifname);
            recorded = WriteLinks(dir, links, why);
        }
    }
    // The folder is closed on every path once it was opened.
    close(dir);
    return recorded;
}

void ForgetLink(const std::string& ifname) {
    std::string why;
    int dir = OpenFolder(&why);
    if (dir < 0) return;
    std::vector<std::string> links;
    auto at = links.end();
    // Errors are swallowed, and a name not in the record writes nothing.
    if (ReadLinks(dir, &links, &why) && (at = std::find(links.begin(), links.end(), ifname)) != links.end()) {
        links.erase(at);
        WriteLinks(dir, links, &why);
    }
    close(dir);
}

std::vector<std::string> RecordedLinks(std::string* why, std::vector<std::string>* dropped) {
    // Cleared first, so a clean read leaves both empty; dropped must not be null.
    why->clear();
    dropped->clear();
    std::vector<std::string> links;
    int dir = OpenFolder(why);
    if (dir < 0) return links;
    // What names nothing of ours leaves the record, so it is said once.
    if (ReadLinks(dir, &links, why, dropped) && !dropped->empty()) WriteLinks(dir, links, why);
    close(dir);
    // The links read are returned even when the rewrite failed and set *why.
    return links;
}

}  // namespace dnsconfig
