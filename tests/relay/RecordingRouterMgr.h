#pragma once
// A route manager double that records every call and answers as told.
#include <string>
#include <vector>

#include "relay/IRouterMgr.h"

namespace relaytest {

class RecordingRouterMgr : public IRouterMgr {
public:
    int HasRouteA(const char* destination, const char* mask) override {
        calls.push_back(std::string("has ") + destination + " " + mask);
        return hasRoute;
    }
    int AddRouteA(const char* destination, const char* mask, int32_t metricOffset) override {
        calls.push_back(std::string("add ") + destination + " " + mask + " " + std::to_string(metricOffset));
        return addResult;
    }
    std::vector<std::string> calls;
    int hasRoute = 0;
    int addResult = 1;
};

}  // namespace relaytest
