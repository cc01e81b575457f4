/*
 * Judges from one netlink link listing whether a connection's TUN and local links are still
 * present and up, and words the loss for the user. Find matches each LinkIdentity by index, then
 * by name when one is held. Look turns the two findings into one LinkLoss. Watch runs Look inside
 * a LinkWatch callback that returns false after handing the loss to lost. TunOf and LocalOf build
 * the identities.
 */
#include "netcontrol/LinkCheck.h"

#include <cstring>
#include <utility>
#include <vector>

#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "foundation/Translate.h"
#include "platform/text/TerminalText.h"

namespace {

// What one listing shows of one link; Look maps it to the LinkLoss for that link.
enum class Seen { kThere, kDown, kGone };

Seen Find(const std::vector<platform::LinkInfo>& links, const LinkIdentity& identity) {
    for (const platform::LinkInfo& link : links) {
        if (link.index != identity.index) continue;
        // The index matches but the name differs, so another link has taken the index and ours
        // counts as gone.
        if (!identity.name.empty() && link.name != identity.name) return Seen::kGone;
        return platform::IsLinkDown(link.flags) ? Seen::kDown : Seen::kThere;
    }
    return Seen::kGone;
}

// The link as a line names it: its name, else its index.
std::string Named(const LinkIdentity& identity) {
    // For example, index 7 with no name gives "with index 7".
    return identity.name.empty() ? "with index " + std::to_string(identity.index) : identity.name;
}

}  // namespace

CLinkCheck::CLinkCheck(LinkIdentity tun, LinkIdentity local)
    : m_tun(std::move(tun)), m_local(std::move(local)) {}

CLinkCheck::~CLinkCheck() { StopWatching(); }

LinkIdentity CLinkCheck::TunOf(const std::optional<OurTun>& laid, const NetworkSettings& settings) {
    if (laid) return {laid->index, laid->name};
    // Without a recorded TUN, the settings' tap index and guid serve as its index and name.
    return {settings.tap_connection_index, WideToUtf8String(settings.tap_connection_guid)};
}

LinkIdentity CLinkCheck::LocalOf(const NetworkSettings& settings) {
    LinkIdentity local{settings.local_connection_shortest_r_ifindex, std::string()};
    // The discovered guid names the local link only when discovery found the default route's link.
    // Otherwise the index alone has to match.
    if (settings.local_connection_index == local.index)
        local.name = WideToUtf8String(settings.local_connection_guid);
    return local;
}

LinkLoss CLinkCheck::Look(platform::Netlink& netlink, int* failure) const {
    std::vector<platform::LinkInfo> links;
    const int rc = netlink.DumpLinks(&links);
    if (failure != nullptr) *failure = rc;
    if (rc != 0) return LinkLoss::kNone;
    const Seen tun = Find(links, m_tun), local = Find(links, m_local);
    // The TUN is judged first, so when both links are lost only the TUN's loss is reported.
    if (tun != Seen::kThere) return tun == Seen::kGone ? LinkLoss::kTunGone : LinkLoss::kTunDown;
    if (local != Seen::kThere) return local == Seen::kGone ? LinkLoss::kLocalGone : LinkLoss::kLocalDown;
    return LinkLoss::kNone;
}

std::string CLinkCheck::LossLine(LinkLoss loss) const {
    const char* format = nullptr;
    const LinkIdentity* link = &m_tun;
    switch (loss) {
        case LinkLoss::kNone:
            return std::string();
        case LinkLoss::kTunGone:
            format = "Connection lost: the TUN %s is gone.";
            break;
        case LinkLoss::kTunDown:
            format = "Connection lost: the TUN %s is down.";
            break;
        case LinkLoss::kLocalGone:
            format = "Connection lost: the local link %s is gone.";
            link = &m_local;
            break;
        case LinkLoss::kLocalDown:
            format = "Connection lost: the local link %s is down.";
            link = &m_local;
            break;
    }
    return FormatString(Translate(format), Named(*link).c_str());
}

bool CLinkCheck::Watch(std::function<void(LinkLoss)> lost, std::string* failure) {
    bool saidNoLook = false;
    // saidNoLook is the lambda's own copy and survives between calls. A run of failed looks is
    // printed once, and again only after a look has succeeded.
    auto look = [this, lost = std::move(lost), saidNoLook](platform::Netlink& netlink) mutable {
        int rc = 0;
        const LinkLoss loss = Look(netlink, &rc);
        if (rc != 0 && !saidNoLook)
            platform::PrintTerminalLine(stderr, "The links could not be checked: %s; tried again in %d s",
                                        std::strerror(-rc), kLinkCheckPeriodMs / 1000);
        saidNoLook = rc != 0;
        // True keeps the watch going while both links hold; false ends it once lost has been told.
        if (loss == LinkLoss::kNone) return true;
        lost(loss);
        return false;
    };
    auto ended = [](const std::string& why) {
        platform::PrintTerminalLine(stderr, "The links are no longer checked: %s", why.c_str());
    };
    return m_watch.Start(kLinkCheckPeriodMs, std::move(look), ended, failure);
}

void CLinkCheck::StopWatching() { m_watch.Stop(); }
