// CLinkCheck: whether a connection in a TUN mode still has its links. It is
// lost when our TUN or the local link (the one the default route left by
// at the connect) is down or gone: down is not (IFF_UP and IFF_LOWER_UP),
// and a link that is no longer there is gone. A link is the one named only
// by its index and name together: another link at that index, or one of
// that name at another index (another program's TUN made under our name
// after ours went), is not it, and ours counts as gone. A look the kernel
// did not answer says nothing: never a loss.
//
// The window asks on its timer (Look); larkmoor-connect has it watched
// (Watch: platform/network/LinkWatch.h, every kLinkCheckPeriodMs and at
// the kernel's link announcements, whichever comes first). Both say the
// loss with LossLine before the disconnect's lines.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "netcontrol/NetworkSystem.h"
#include "platform/netlink/Netlink.h"
#include "platform/network/LinkWatch.h"

struct NetworkSettings;

// A link as the connect used it.
struct LinkIdentity {
    int index = 0;
    std::string name;  // empty: the index alone names it
};

enum class LinkLoss { kNone, kTunGone, kTunDown, kLocalGone, kLocalDown };

class CLinkCheck {
public:
    // The window's period, and the watch's when no announcement comes.
    static constexpr int kLinkCheckPeriodMs = 3000;

    CLinkCheck(LinkIdentity tun, LinkIdentity local);
    ~CLinkCheck();
    CLinkCheck(const CLinkCheck&) = delete;
    CLinkCheck& operator=(const CLinkCheck&) = delete;

    // Our TUN as the connect laid on it (CConnectionController::LaidTun:
    // its index and name, the link the give-back goes by); where none was
    // recorded, as the settings hold it after the connect's adapter
    // discovery. The local link by the index of the default route's link
    // (and its name where discovery found the same link).
    static LinkIdentity TunOf(const std::optional<OurTun>& laid, const NetworkSettings& settings);
    static LinkIdentity LocalOf(const NetworkSettings& settings);

    // One look at both links through `netlink`, on the calling thread.
    // kNone also when the kernel's listing failed (*failure: its -errno).
    LinkLoss Look(platform::Netlink& netlink, int* failure = nullptr) const;

    // The status line that says the loss ("Connection lost: the TUN orvex1
    // is gone."), translated; empty for kNone.
    std::string LossLine(LinkLoss loss) const;

    // Watches both links in the calling thread's network namespace until a
    // loss, which `lost` gets once, on the watch's thread; a look that
    // fails is said once on standard error and made again. False with why
    // when the watch cannot start. A running watch is stopped first.
    bool Watch(std::function<void(LinkLoss)> lost, std::string* failure = nullptr);
    // Returns once nothing more is looked at or called.
    void StopWatching();

private:
    const LinkIdentity m_tun;
    const LinkIdentity m_local;
    platform::LinkWatch m_watch;
};
