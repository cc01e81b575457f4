// Our TUN "driver": persistent TUN devices named orvexN with the alias
// "ORVEX N", which stand in for the TAP adapter. Install creates the
// lowest-numbered one whose name and alias are free; remove deletes only
// TUN devices named orvexN, never another link.
#pragma once

#include <string>

#include "platform/netlink/Netlink.h"

// "orvex" followed by a decimal number (1 or more, no leading zero).
bool IsOurTunName(const std::string& ifname);
// The number of an orvexN name; 0 when it is not one.
int OurTunNumber(const std::string& ifname);
// Whether this link is one of ours: a TUN device with an orvexN name.
bool IsOurTun(const platform::LinkInfo& link);

// Creates the next device; its name, or empty on failure.
std::string InstallOurTun();
// Deletes every TUN device named orvexN; returns how many went.
int RemoveOurTuns();
