#include "foundation/SharedHelpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "foundation/TextHelpers.h"
#include "platform/MessageBoxSink.h"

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
    case 1: return MakeColorRef(255, 134, 74);
    case 2: return MakeColorRef(255, 164, 91);
    case 3: return MakeColorRef(255, 210, 174);
    case 4: return MakeColorRef(159, 255, 162);
    case 5: return MakeColorRef(50, 255, 56);
    default: return MakeColorRef(255, 255, 255);
  }
}

int ShowMessageBox(const char* utf8Text, uint32_t type) {
  return platform::ShowPlatformMessageBox(Utf8ToWideString(utf8Text), L"Larkmoor", type);
}

std::string ResolveHostToIPv4(const std::string& host) {
  if (host.empty()) return {};
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  std::string dotted;
  for (struct addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<struct sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
      dotted = buf;
      break;
    }
  }
  freeaddrinfo(result);
  return dotted;
}
