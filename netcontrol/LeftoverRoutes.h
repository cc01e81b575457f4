// Start-up clean-up of the routes an earlier run left behind (a crash or a
// kill while connected): every main-table route that carries our route
// protocol goes, whatever its destination or link, so the routing table is
// what it was before that run's first connect. Routes of other programs are
// never matched (platform/Netlink.h). Returns the number deleted.
#pragma once

int DeleteLeftoverRoutes();
