/*
 * Builds and sends the command server's reply packets and stops its listener. BuildPacket lays out
 * the bytes, SendPacket sends them with a 5-second limit, and Stop runs once, shutting down and
 * closing the listening socket before joining the accept thread.
 */
#include "netcontrol/NS.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>

#include "relay/SocketBase.h"

CNS::~CNS() { Stop(); }

bool CNS::IsValidCommand(int code) const { return code >= 1 && code <= 19; }

std::string CNS::BuildPacket(int code, int result, std::string_view text) {
    char digits[50];
    int n = snprintf(digits, sizeof digits, "%d", result);
    // Example: result 0 with text "connected" gives n 1 and length 1 + 2 + 9 = 12, so the packet
    // is 5 + 12 = 17 bytes: the code byte, 0C 00 00 00, "0\r\n", "connected".
    uint32_t length = uint32_t(n) + 2 + uint32_t(text.size());
    std::string packet;
    packet.reserve(5 + length);
    packet.push_back(char(uint8_t(code)));
    for (int shift = 0; shift < 32; shift += 8) packet.push_back(char(uint8_t(length >> shift)));
    packet.append(digits, size_t(n));
    packet.append("\r\n");
    packet.append(text);
    return packet;
}

bool CNS::SendPacket(int socket, int code, int result, const char* text) {
    std::string packet = BuildPacket(code, result, text ? std::string_view(text) : std::string_view());
    // A partial send counts as failure: true only when the count returned equals the packet size.
    return SendWithTimeout(socket, packet.data(), int(packet.size()), 5) == int(packet.size());
}

void CNS::Stop() {
    // The flag makes a second Stop, including the destructor's call, do nothing.
    if (!started_) return;
    started_ = 0;
    // shutdown wakes an accept blocked on the socket; close alone does not.
    if (listenSocket_ != -1) shutdown(listenSocket_, SHUT_RDWR);
    CloseSocket(listenSocket_);
    if (acceptThread_.joinable()) acceptThread_.join();
}
