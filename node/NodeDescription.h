#pragma once
// CNodeDescription: the plain settings of one node, passed by value from a
// dialog, a link parser or the command server to the node manager.
#include <cstdint>
#include <string>

struct CNodeDescription {
    int32_t type = 5;
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
    std::string method;
    std::string remarks;
    int32_t status = -1;
    int32_t countryIndex = -1;
    std::string routeAddress;
    uint8_t activeFlag = 1;
    std::string protocol;
    std::string obfs;
    std::string obfsParam;
    std::string protocolParam;
    std::string group;
    uint16_t udpPort = 0;
    uint8_t udpOverTcp = 0;
};
