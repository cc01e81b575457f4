// A netlink socket of our own to nf_tables (platform/netlink/NetlinkSocket.h) that
// commits batches (platform/nftables/NftablesBatch.h) and reads the kernel's
// answers: its refusals, and the answer to the last change.
// The socket is opened on the first commit, in the calling thread's network
// namespace, and kept until Close or the end of the object: a table laid
// through it with nf_tables' owner flag belongs to it, so no other socket
// can change or delete that table, and the kernel removes it when the
// socket closes (also when the process is killed). Every failure comes back
// as a value; nothing here can end the process. Not thread-safe: its owner
// serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/netlink/NetlinkSocket.h"
#include "platform/nftables/NftablesBatch.h"

namespace platform {

class NftablesWriter {
public:
    // Opens the socket a commit goes through; the default opens one to
    // nf_tables (a test's stands between it and the kernel).
    using OpenSocket = std::function<std::unique_ptr<NetlinkSocket>()>;

    NftablesWriter() = default;
    explicit NftablesWriter(OpenSocket open) : m_open(std::move(open)) {}
    ~NftablesWriter();
    NftablesWriter(const NftablesWriter&) = delete;
    NftablesWriter& operator=(const NftablesWriter&) = delete;

    // What a commit brought back.
    struct Outcome {
        int error = 0;  // 0: committed whole; else the errno of the refusal or of the exchange
        // The change the kernel refused (its place in the batch), or
        // kWhole when the socket, the batch as a whole or the exchange
        // failed: then nothing of it may be in force, or all of it (an
        // answer lost).
        size_t refused = kWhole;
        static constexpr size_t kWhole = size_t(-1);
        // The batch was sent, but the kernel's answer to it did not come
        // whole (none within the wait, dropped, cut short): it may have
        // committed it or not, and only a look at the kernel tells.
        bool answerLost = false;
    };
    // Sends the batch and waits (a bounded time) for the kernel's answers.
    // The kernel commits all of it or none.
    Outcome Commit(const NftBatch& batch);

    bool IsOpen() const { return m_socket != nullptr; }
    // The socket's netlink port, as nf_tables names the owner of a table and
    // the sender of a transaction; 0 before the socket is open.
    uint32_t Port() const { return m_socket != nullptr ? m_socket->Port() : 0; }
    // Closes the socket: a table it owns is gone with it.
    void Close();

private:
    bool Open(int* error);

    OpenSocket m_open;
    std::unique_ptr<NetlinkSocket> m_socket;
};

}  // namespace platform
