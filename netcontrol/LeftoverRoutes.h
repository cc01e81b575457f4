// Start-up clean-up of the routes an earlier run left behind (a crash or a
// kill while connected): every main-table route that carries our route
// protocol goes, IPv4 and IPv6 (the refusal of IPv6) alike, whatever its
// destination or link, so the routing tables are what they were before
// that run's first connect. Routes of other programs are never matched
// (platform/netlink/Netlink.h). Returns the number deleted.
#pragma once

int DeleteLeftoverRoutes();
