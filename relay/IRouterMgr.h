#pragma once
// What the relay needs from network control's route manager: bypass host
// routes for crowded UDP destinations. The implementation guards its own
// route map; the relay calls it from udpgw threads without a relay lock held.
#include <cstdint>

class IRouterMgr {
public:
    virtual ~IRouterMgr() = default;
    // 1 when the manager remembers a route it added for destination/mask.
    virtual int HasRouteA(const char* destination, const char* mask) = 0;
    // Adds a route through the physical connection's gateway with the
    // interface metric + metricOffset; 1 once requested and remembered.
    virtual int AddRouteA(const char* destination, const char* mask, int32_t metricOffset) = 0;
};
