#pragma once
// What a busy machine looks like to a new connection: the namespace's local
// port range narrowed to two ports, both held by connections to a listener
// of this helper's own. A connection to any other peer may still share those
// ports, but only when connect chooses its port. Call it in a network
// namespace of the test's own; the range comes back when the helper goes.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/LoopbackSockets.h"

class HeldLocalPorts {
public:
    HeldLocalPorts() {
        m_listener = loopback::Listen(m_port);
        std::getline(std::ifstream(kRange), m_oldRange);
        std::ofstream(kRange) << "50000\t50001";
        for (int i = 0; i < 3; ++i) {
            int s = loopback::Connect(m_port);
            if (s == -1) break;
            m_holders.push_back(s);
        }
    }
    ~HeldLocalPorts() {
        for (int s : m_holders) close(s);
        close(m_listener);
        if (!m_oldRange.empty()) std::ofstream(kRange) << m_oldRange;
    }
    HeldLocalPorts(const HeldLocalPorts&) = delete;
    HeldLocalPorts& operator=(const HeldLocalPorts&) = delete;

    // Both ports held and no third connection to the same peer found one.
    bool Holding() const { return m_holders.size() == 2; }

private:
    static constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
    uint16_t m_port = 0;
    int m_listener = -1;
    std::string m_oldRange;
    std::vector<int> m_holders;
};
