// The tunnel's fixed addresses, the one place they are written: our TUN's
// own address, its gateway (the packet engine's stack on the far side of
// the device, where routes through the tunnel point), the network between
// them and its mask.
#pragma once

#include "netcontrol/Ipv4Address.h"

namespace tunnel {

inline constexpr Ipv4Address kAddress = Ipv4Address::FromOctets(10, 198, 75, 60);
inline constexpr Ipv4Address kGateway = Ipv4Address::FromOctets(10, 198, 75, 61);
inline constexpr Ipv4Address kNetwork = Ipv4Address::FromOctets(10, 198, 75, 0);
inline constexpr Ipv4Address kMask = Ipv4Address::FromOctets(255, 255, 255, 0);

}  // namespace tunnel
