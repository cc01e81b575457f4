// CNS: base of the local command server: the reply format and the stop
// operation. A request is a command code (1..19) and a parameter text; a
// reply is the code, a 32-bit little-endian length, the decimal result
// (0 success, 1 error), CR LF and an optional text.
//
// This build constructs the server and never starts it: no socket, no
// thread. Should a transport be added, it is a Unix socket of mode 0600
// whose peers are checked with SO_PEERCRED, never TCP, and Stop closes the
// socket and joins the accept thread (no thread is ever killed).
#pragma once

#include <string>
#include <string_view>
#include <thread>

class CNS {
public:
    CNS() = default;
    virtual ~CNS();
    CNS(const CNS&) = delete;
    CNS& operator=(const CNS&) = delete;

    // Handles one request and sends its one reply; 1 success, 0 refused.
    virtual int ParseRecvCommand(int socket, int code, const char* text, int length) = 0;
    virtual bool IsValidCommand(int code) const;
    // True when the whole packet went out (5 seconds at most).
    virtual bool SendPacket(int socket, int code, int result, const char* text);
    void Stop();

    // The reply packet's bytes.
    static std::string BuildPacket(int code, int result, std::string_view text);

protected:
    int listenSocket_ = -1;
    int started_ = 0;  // nothing sets it in this build
    std::thread acceptThread_;
};
