#pragma once
// Whether a resolver answers: a test peer is up once it answers a question,
// which, unlike a probe that binds its port to find it taken, cannot make
// the peer's own bind fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dns_answer {

// Whether the resolver on address:port answers a question for `name`'s
// address (A) with an answer and no error within ms; asked again every
// 100 ms (a datagram may go missing, or come before the resolver binds),
// and false at once when `gone` says the resolver ended.
inline bool Answers(const std::string& address, uint16_t port, const std::string& name, int ms,
                    const std::function<bool()>& gone = {}) {
    // Id 0x4c4b, recursion desired, one question: name A IN.
    std::vector<uint8_t> question = {0x4c, 0x4b, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (size_t at = 0; at <= name.size();) {
        const size_t dot = std::min(name.find('.', at), name.size());
        question.push_back(uint8_t(dot - at));
        question.insert(question.end(), name.begin() + long(at), name.begin() + long(dot));
        at = dot + 1;
    }
    question.insert(question.end(), {0, 0, 1, 0, 1});
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool answered = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!answered && s >= 0 && !(gone && gone()) && std::chrono::steady_clock::now() < end) {
        if (sendto(s, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        uint8_t reply[512];
        const ssize_t n = recv(s, reply, sizeof reply, 0);
        // Our id, a response with no error, an answer.
        answered = n > 12 && reply[0] == 0x4c && reply[1] == 0x4b && (reply[2] & 0x80) &&
                   (reply[3] & 0x0f) == 0 && (reply[6] << 8 | reply[7]) > 0;
    }
    if (s >= 0) close(s);
    return answered;
}

}  // namespace dns_answer
