/*
 * Maps a latency in milliseconds to a grade and a fill colour, shows UTF-8 text in a message box
 * through the platform sink with a fixed caption, and turns a host name into dotted IPv4 text
 * through the platform resolver.
 */
#include "foundation/SharedHelpers.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "foundation/TextHelpers.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/network/ResolveIPv4.h"

// Each band's upper bound is inclusive: 100 gives 5, 101 gives 4, and 401 or more gives 1.
int GetLatencyGrade(int latencyMs) {
    if (latencyMs <= 0) return 0;
    if (latencyMs <= 100) return 5;
    if (latencyMs <= 200) return 4;
    if (latencyMs <= 300) return 3;
    if (latencyMs <= 400) return 2;
    return 1;
}

uint32_t GetLatencyColor(int latencyMs) {
    switch (GetLatencyGrade(latencyMs)) {
        case 1:
            return MakeColorRef(255, 134, 74);
        case 2:
            return MakeColorRef(255, 164, 91);
        case 3:
            return MakeColorRef(255, 210, 174);
        case 4:
            return MakeColorRef(159, 255, 162);
        case 5:
            return MakeColorRef(50, 255, 56);
        default:
            return MakeColorRef(255, 255, 255);
    }
}

int ShowMessageBox(const char* utf8Text, uint32_t type) {
    return platform::ShowPlatformMessageBox(Utf8ToWideString(utf8Text), L"Larkmoor", type);
}

std::string ResolveHostToIPv4(const std::string& host) {
    in_addr address;
    char buf[INET_ADDRSTRLEN];
    // Both the resolution and the conversion to text must succeed, and a failure of either gives
    // an empty string.
    if (!platform::ResolveIPv4(host.c_str(), &address) || !inet_ntop(AF_INET, &address, buf, sizeof buf))
        return {};
    return buf;
}
