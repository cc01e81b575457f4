#include "platform/nftables/NftablesWriter.h"

#include <linux/netlink.h>

#include <cerrno>
#include <utility>

namespace platform {

namespace {

// Room for the refusals of a batch (one that commits is answered once, at
// its last change): the kernel queues them all at once, and a queue that
// overflows drops them.
constexpr int kReceiveRoom = 1 << 20;

}  // namespace

NftablesWriter::~NftablesWriter() { Close(); }

void NftablesWriter::Close() { m_socket.reset(); }

bool NftablesWriter::Open(int* error) {
    if (m_socket != nullptr) return true;
    auto socket = m_open ? m_open() : std::make_unique<NetlinkSocket>(NETLINK_NETFILTER);
    if (!socket->IsOpen()) {
        *error = socket->Error();
        return false;
    }
    socket->SetRoom(kReceiveRoom, 0);
    m_socket = std::move(socket);
    return true;
}

NftablesWriter::Outcome NftablesWriter::Commit(const NftBatch& batch) {
    Outcome outcome;
    if (!Open(&outcome.error)) return outcome;
    const uint32_t first = m_socket->Sequence(uint32_t(batch.Count()) + 2);
    const uint32_t last = first + uint32_t(batch.Count());
    const std::string bytes = batch.Bytes(first);
    m_socket->SetRoom(0, int(bytes.size()) * 2);
    if (int rc = m_socket->Send(bytes)) {
        outcome.error = -rc;
        return outcome;
    }
    if (batch.Count() == 0) return outcome;
    // Only the last change asks for its answer; the kernel answers each
    // change it refused too, in the batch's order, before that one, once it
    // has committed or refused the batch. A refusal of the batch as a whole
    // (no CAP_NET_ADMIN, no nf_tables, a commit that failed) is an answer to
    // its begin.
    const int rc = m_socket->Exchange(NetlinkSocket::Ending::kTransaction, first, last, {},
                                      [&](uint32_t sequence, int code) {
                                          if (code == 0) return;
                                          if (sequence == first) {
                                              outcome.error = -code;
                                              outcome.refused = Outcome::kWhole;
                                              return;
                                          }
                                          // The first refusal is the cause; the rest follow from it.
                                          if (outcome.error == 0) {
                                              outcome.error = -code;
                                              outcome.refused = sequence - first - 1;
                                          }
                                      });
    if (rc != 0) {
        outcome.error = -rc;
        outcome.refused = Outcome::kWhole;
        outcome.answerLost = true;
    }
    return outcome;
}

}  // namespace platform
