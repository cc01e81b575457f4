// One netlink socket of ours to the kernel (rtnetlink, nf_tables): its
// port, the sequence numbers of its requests, and the one receive loop
// every exchange goes through (Exchange), which alone decides how an
// exchange ends. Each answer is held to the same checks: it comes from the
// kernel (a datagram another socket sent to our port is left aside), its
// header names our port and one of the requests waited for (a late answer
// to an earlier request that timed out is left aside), it was read whole
// (MSG_TRUNC), and each message in it is whole. The kernel's control
// messages are read here and nowhere else: a caller is handed the data
// messages of an answer and, per request, its code.
//
// Every failure is a value (-errno): no answer within the wait
// (-ETIMEDOUT), the socket's queue overflowed and the kernel dropped
// answers (-ENOBUFS, also for NLMSG_OVERRUN), a datagram larger than the
// read (-EMSGSIZE), a message cut short or one its reader found malformed
// (-EBADMSG), a dump that kept being interrupted (-EAGAIN), a control
// message that cannot end this kind of exchange (-EPROTO), and the
// kernel's own refusal. Nothing here can end the process. Not thread-safe:
// its owner serialises calls.
//
// A thread that must be done by a deadline (the give-back inside the
// program's end) bounds its own waits with AnswerWaitBound: a lost answer
// then costs it that bound, not kAnswerWaitMs, and what comes after the
// lost one still runs in time.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/netlink/NetlinkMessage.h"

namespace platform {

class NetlinkSocket {
public:
    // The read's room: more than the kernel puts in one datagram of a dump.
    static constexpr size_t kReadSize = 64 * 1024;
    // How long an exchange waits for the kernel's next answer to it. The
    // kernel answers at once (a request is carried out while it is sent,
    // a dump's next part while the last is read); the bound keeps a lost
    // answer from holding the caller, and datagrams that are not answers
    // to the exchange do not extend it.
    static constexpr int kAnswerWaitMs = 5000;
    // How often a dump the kernel says was interrupted (its objects changed
    // while it was read) is asked again before the call fails with -EAGAIN.
    static constexpr int kDumpTries = 4;

    // Opens and binds a socket of this netlink protocol (NETLINK_ROUTE,
    // NETLINK_NETFILTER) in the calling thread's network namespace; asks
    // for errors without the request copied into them. Error() says why
    // when it could not.
    explicit NetlinkSocket(int protocol, size_t readSize = kReadSize);
    // One end of a connected datagram pair whose other end stands for the
    // kernel, answering to port (a test's), and how long to wait for it.
    struct StandIn {
        int fd = -1;
        uint32_t port = 0;
        int answerWaitMs = kAnswerWaitMs;
    };
    // Takes over the stand-in's end.
    explicit NetlinkSocket(StandIn kernel, size_t readSize = kReadSize);
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    int Error() const { return m_error; }  // errno of the open; 0 when open
    // The port the kernel gave the socket, as it names the sender of a
    // request and the owner of an nf_tables table.
    uint32_t Port() const { return m_port; }

    // Reserves count sequence numbers and returns the first.
    uint32_t Sequence(uint32_t count = 1);
    // The socket's receive and send room in bytes (root may exceed the
    // system's cap); 0 leaves one as it is.
    void SetRoom(int receive, int send);
    // Joins a multicast group (announcements); 0 or -errno.
    int Join(unsigned group);

    // Sends bytes to the kernel in one datagram; 0 or -errno.
    int Send(const std::string& bytes);

    // A data message of an answer (anything but the kernel's control
    // messages); false when it is malformed, which fails the exchange with
    // -EBADMSG once the exchange has ended.
    using TakeData = std::function<bool(const nlmsghdr*)>;
    // The answer to the request numbered sequence: 0 when the kernel
    // acknowledged it, else -errno, its refusal.
    using TakeAnswer = std::function<void(uint32_t sequence, int code)>;

    // What ends an exchange of the requests numbered [first, last].
    enum class Ending {
        // One dump request (first == last): data messages, then NLMSG_DONE,
        // whose error code, when it carries one, is the call's value; an
        // NLMSG_ERROR is a refusal of the dump. A dump the kernel marks
        // interrupted is read to its end and comes back as -EAGAIN.
        kDump,
        // Each request that asks for an answer gets one NLMSG_ERROR (0 an
        // acknowledgement, else its refusal), data messages before it, in
        // the requests' order: the answer to `last` ends the exchange.
        kAnswers,
        // A transaction the kernel commits whole or not at all (nf_tables'
        // batch), opened by request `first`: as kAnswers, but a refusal of
        // `first` refuses all of it and is its only answer.
        kTransaction,
    };
    // Reads the kernel's answers to the requests numbered [first, last]
    // (sent already) until their ending: data messages go to data (left
    // aside when empty), each request's answer to answer. 0 when the
    // exchange ended as it should, else -errno.
    int Exchange(Ending ending, uint32_t first, uint32_t last, const TakeData& data,
                 const TakeAnswer& answer = {});

    // Sends one request (NLM_F_ACK added) and reads its answer: its code
    // (0 or the kernel's -errno), or -errno of the exchange. Data messages
    // before the answer go to data.
    int Ask(const NetlinkMessage& request, const TakeData& data = {});
    // Sends a dump request (NLM_F_DUMP added) and, once the kernel has
    // said the dump is done and whole, hands each of its data messages to
    // data: a dump that failed hands none. An interrupted dump is asked
    // again, up to kDumpTries times. 0 or -errno.
    int Dump(const NetlinkMessage& request, const TakeData& data);

    // Reads one datagram from the kernel: its length, its bytes at
    // Received(), or -errno (waitMs 0: -EAGAIN when none is waiting).
    // Datagrams of other senders are left aside.
    int Read(int waitMs);
    const char* Received() const { return m_buffer.data(); }

private:
    int m_fd = -1;
    int m_error = 0;
    uint32_t m_port = 0;
    uint32_t m_sequence = 0;
    int m_answerWaitMs = kAnswerWaitMs;
    bool m_standIn = false;  // the peer of a connected pair stands for the kernel
    std::vector<char> m_buffer;
};

// While one lives, each exchange on the thread that made it waits at most
// `ms` for the kernel's next answer (never longer than its socket's own
// wait). Scopes nest; the innermost bound holds until it goes.
class AnswerWaitBound {
public:
    explicit AnswerWaitBound(int ms);
    ~AnswerWaitBound();
    AnswerWaitBound(const AnswerWaitBound&) = delete;
    AnswerWaitBound& operator=(const AnswerWaitBound&) = delete;

private:
    const int m_outer;
};

}  // namespace platform
