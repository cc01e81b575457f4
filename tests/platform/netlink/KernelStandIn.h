// What stands for the kernel on the other side of our netlink socket in the
// channel's tests: the messages the kernel sends (data, errors and
// acknowledgements, DONE, the other control messages) built as bytes, a
// datagram pair whose far end answers what the test wrote into it, and a
// relay that carries a socket's requests to the real kernel and holds the
// kernel's answers back until the test lets them go.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/netlink/NetlinkSocket.h"

namespace kernel_stand_in {

// The port our socket takes as its own, and another.
constexpr uint32_t kOurPort = 7;
constexpr uint32_t kOtherPort = 8;

// One message: its header, then payload, padded.
inline std::string Message(uint16_t type, uint16_t flags, uint32_t sequence, const std::string& payload,
                           uint32_t port = kOurPort) {
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(NLMSG_LENGTH(payload.size()));
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = sequence;
    h.nlmsg_pid = port;
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes += payload;
    bytes.append(NLMSG_ALIGN(bytes.size()) - bytes.size(), '\0');
    return bytes;
}

template <typename T>
std::string Bytes(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// An acknowledgement (code 0) or a refusal of request `sequence`.
inline std::string Error(uint32_t sequence, int code, uint32_t port = kOurPort) {
    nlmsgerr e{};
    e.error = code;
    return Message(NLMSG_ERROR, 0, sequence, Bytes(e), port);
}

// The end of a dump, with the dump's error code.
inline std::string Done(uint32_t sequence, int code = 0, uint32_t port = kOurPort) {
    return Message(NLMSG_DONE, NLM_F_MULTI, sequence, Bytes(code), port);
}

// One attribute, padded; length: the length its header claims (0: its own).
inline std::string Attribute(uint16_t type, const std::string& data, uint16_t length = 0) {
    nlattr a{};
    a.nla_len = length != 0 ? length : uint16_t(NLA_HDRLEN + data.size());
    a.nla_type = type;
    std::string bytes = Bytes(a) + data;
    bytes.append(NLA_ALIGN(bytes.size()) - bytes.size(), '\0');
    return bytes;
}

// A data message of a dump (a link), with these flags added.
inline std::string Data(uint32_t sequence, uint16_t flags = 0, const std::string& attributes = "") {
    ifinfomsg link{};
    link.ifi_index = 1;
    return Message(RTM_NEWLINK, uint16_t(NLM_F_MULTI | flags), sequence, Bytes(link) + attributes);
}

// A datagram pair: our socket takes one end (answering to kOurPort), the
// test writes the kernel's datagrams into the other, where our requests
// also arrive.
class Pair {
public:
    Pair() {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, m_fds) != 0) m_fds[0] = m_fds[1] = -1;
    }
    ~Pair() {
        if (m_fds[1] >= 0) close(m_fds[1]);
        if (m_fds[0] >= 0 && !m_given) close(m_fds[0]);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Our end, once, answered as kOurPort: who takes it closes it.
    platform::NetlinkSocket::StandIn Ours() {
        m_given = true;
        return {m_fds[0], kOurPort};
    }
    // The kernel's end.
    int Far() const { return m_fds[1]; }
    bool Answer(const std::string& datagram) const {
        return send(m_fds[1], datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
    }

private:
    int m_fds[2] = {-1, -1};
    bool m_given = false;
};

// What becomes of a request our socket sends: carried to the kernel,
// refused in the kernel's place with -error, or lost (neither carried nor
// answered).
struct Verdict {
    enum What { kCarry, kRefuse, kLose };
    What what = kCarry;
    int error = 0;
};
// Judges a datagram by its first message.
using Judge = std::function<Verdict(const nlmsghdr*)>;

// Carries what our socket sends to the kernel on a netlink socket of its
// own, whose port ours takes, and the kernel's answers back, except while
// held: those wait until Release. A judge may refuse or lose requests.
class HeldAnswers {
public:
    explicit HeldAnswers(int protocol) : m_kernel(protocol) {
        m_stop = eventfd(0, EFD_CLOEXEC);
        if (m_kernel.IsOpen() && m_stop >= 0 && m_pair.Far() >= 0) m_thread = std::thread([this] { Run(); });
    }
    ~HeldAnswers() {
        if (m_thread.joinable()) {
            uint64_t one = 1;
            (void)!write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_stop >= 0) close(m_stop);
    }
    HeldAnswers(const HeldAnswers&) = delete;
    HeldAnswers& operator=(const HeldAnswers&) = delete;

    bool IsRunning() const { return m_thread.joinable(); }
    // Our socket, once, waiting this long for an answer.
    std::unique_ptr<platform::NetlinkSocket> Ours(int answerWaitMs) {
        return std::make_unique<platform::NetlinkSocket>(StandIn(answerWaitMs));
    }
    platform::NetlinkSocket::StandIn StandIn(int answerWaitMs) {
        return {m_pair.Ours().fd, m_kernel.Port(), answerWaitMs};
    }
    void SetJudge(Judge judge) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_judge = std::move(judge);
    }
    void Hold() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holding = true;
    }
    // Lets what was held go, in order, and what comes after.
    void Release() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holding = false;
        for (const std::string& datagram : m_held) m_pair.Answer(datagram);
        m_held.clear();
    }
    size_t HeldCount() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_held.size();
    }

private:
    void Pass(const nlmsghdr* h, size_t size) {
        Verdict verdict;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_judge) verdict = m_judge(h);
        }
        if (verdict.what == Verdict::kCarry)
            (void)m_kernel.Send(std::string(reinterpret_cast<const char*>(h), size));
        else if (verdict.what == Verdict::kRefuse)
            m_pair.Answer(Error(h->nlmsg_seq, -verdict.error, m_kernel.Port()));
    }

    void Run() {
        std::vector<char> request(1 << 20);
        int far = m_pair.Far();  // -1 once our socket is gone
        for (;;) {
            pollfd p[3] = {{far, POLLIN, 0}, {m_kernel.Fd(), POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (poll(p, 3, -1) < 0 || p[2].revents != 0) return;
            if (p[0].revents != 0) {
                const ssize_t n = recv(far, request.data(), request.size(), MSG_DONTWAIT);
                if (n >= ssize_t(sizeof(nlmsghdr)))
                    Pass(reinterpret_cast<const nlmsghdr*>(request.data()), size_t(n));
                if (n <= 0 && (p[0].revents & (POLLHUP | POLLERR)) != 0) far = -1;
            }
            if (p[1].revents != 0) {
                const int n = m_kernel.Read(0);
                if (n <= 0) continue;
                std::string answer(m_kernel.Received(), size_t(n));
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_holding)
                    m_held.push_back(std::move(answer));
                else
                    m_pair.Answer(answer);
            }
        }
    }

    platform::NetlinkSocket m_kernel;
    Pair m_pair;
    int m_stop = -1;
    std::mutex m_lock;
    bool m_holding = false;
    std::vector<std::string> m_held;
    Judge m_judge;  // with m_lock
    std::thread m_thread;
};

}  // namespace kernel_stand_in
