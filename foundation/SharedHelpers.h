// Small helpers that the user interface and network control share: the
// colour of a node's latency, the message box through which every subsystem
// shows a failure, and the resolution of a host name to dotted IPv4 text.
// All are thread-safe.
#pragma once

#include <cstdint>
#include <string>

// A colour as 0x00BBGGRR.
constexpr uint32_t MakeColorRef(uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t(r) | (uint32_t(g) << 8) | (uint32_t(b) << 16);
}

// 0 for 0 or less (not measured), 5 for 1-100, 4 for 101-200, 3 for 201-300,
// 2 for 301-400, 1 above.
int GetLatencyGrade(int latencyMs);
// The fill colour of the grade of the latency; white for grade 0.
uint32_t GetLatencyColor(int latencyMs);

// Shows the (already translated) UTF-8 text with the caption "Larkmoor"
// through the platform's message-box sink and returns the pressed button.
// A text that is not valid UTF-8 (or null) shows as empty. Blocks until the
// box is closed.
int ShowMessageBox(const char* utf8Text, uint32_t type);

// First IPv4 address of the host from the system resolver, as dotted text;
// empty when it cannot be resolved.
std::string ResolveHostToIPv4(const std::string& host);
