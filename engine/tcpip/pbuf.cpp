/*
 * Implements packet buffers over the context's allocator. It covers allocation with a per-layer
 * header reserve, trimming, header moves, reference-counted freeing, and copies into, out of and
 * between chains. Every operation keeps each piece's tot_len equal to its own len plus the tot_len
 * of the piece after it. tcpip_check_failed is the end of every failed TCPIP_CHECK: it prints the
 * operation and text, then aborts the process.
 */
#include "engine/tcpip/pbuf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/tcpip/tcpip_ctx.h"

void tcpip_check_failed(const char *op, const char *text)
{
    std::fprintf(stderr, "%s: %s\n", op, text);
    std::fflush(stderr);
    std::abort();
}

namespace {

// Rounds up to a multiple of MEM_ALIGNMENT, for example align4(74) = 76.
constexpr size_t align4(size_t n) { return (n + MEM_ALIGNMENT - 1) & ~(MEM_ALIGNMENT - 1); }

// The lowest address a payload may start at; pbuf_header uses it as the limit for prepending
// headers.
uint8_t *record_end(pbuf *p) { return reinterpret_cast<uint8_t *>(p) + PBUF_RECORD_SIZE; }

}  // namespace

pbuf *pbuf_alloc(int layer, uint16_t length, int type)
{
    size_t reserve;
    // Each layer reserves room in front of the payload for the headers the layers below it will
    // prepend.
    switch (layer) {
        case PBUF_LAYER_TRANSPORT:
            reserve = 20 + 40 + 14;
            break;
        case PBUF_LAYER_IP:
            reserve = 40 + 14;
            break;
        case PBUF_LAYER_LINK:
            reserve = 14;
            break;
        case PBUF_LAYER_RAW:
            reserve = 0;
            break;
        default:
            std::fprintf(stderr, "pbuf_alloc: bad pbuf layer\n");
            return nullptr;
    }
    pbuf *p;
    switch (type) {
        case PBUF_POOL: {
            p = static_cast<pbuf *>(tcpip_malloc(PBUF_RECORD_SIZE + PBUF_POOL_BUFSIZE));
            if (!p)
                return nullptr;
            p->next = nullptr;
            p->payload = record_end(p) + align4(reserve);
            p->tot_len = length;
            // Only the first pool piece carries the reserve. For example, a transport-layer length
            // of 3000 reserves align4(74) = 76, so the pieces are len 1440 (tot_len 3000), len
            // 1516 (tot_len 1560) and len 44 (tot_len 44).
            p->len = static_cast<uint16_t>(std::min<size_t>(length, PBUF_POOL_BUFSIZE - align4(reserve)));
            p->type = PBUF_POOL;
            p->flags = 0;
            p->ref = 1;
            pbuf *last = p;
            size_t rem = length - p->len;
            while (rem > 0) {
                pbuf *q = static_cast<pbuf *>(tcpip_malloc(PBUF_RECORD_SIZE + PBUF_POOL_BUFSIZE));
                if (!q) {
                    // pbuf_free follows next, so every piece already linked is released along with
                    // the head.
                    pbuf_free(p);
                    return nullptr;
                }
                q->next = nullptr;
                q->payload = record_end(q);
                q->tot_len = static_cast<uint16_t>(rem);
                q->len = static_cast<uint16_t>(std::min<size_t>(rem, PBUF_POOL_BUFSIZE));
                q->type = PBUF_POOL;
                q->flags = 0;
                q->ref = 1;
                last->next = q;
                last = q;
                rem -= q->len;
            }
            return p;
        }
        case PBUF_HEAP:
            // One block holds the record, the reserve and the payload, each part rounded up to the
            // alignment.
            p = static_cast<pbuf *>(tcpip_malloc(align4(PBUF_RECORD_SIZE + reserve) + align4(length)));
            if (!p)
                return nullptr;
            p->payload = reinterpret_cast<uint8_t *>(p) + align4(PBUF_RECORD_SIZE + reserve);
            break;
        case PBUF_CONST_REF:
        case PBUF_EXT_REF:
            // Only the record is allocated; the payload stays null until the caller points it at
            // its own memory.
            p = static_cast<pbuf *>(tcpip_malloc(sizeof(pbuf)));
            if (!p)
                return nullptr;
            p->payload = nullptr;
            break;
        default:
            std::fprintf(stderr, "pbuf_alloc: erroneous type\n");
            return nullptr;
    }
    p->next = nullptr;
    p->len = p->tot_len = length;
    p->type = static_cast<uint8_t>(type);
    p->flags = 0;
    p->ref = 1;
    return p;
}

// Only shrinks; a new_len of tot_len or more leaves the chain unchanged. For example, the
// 1440/1516/44 chain cut to 2000 has cut = 1000. The first piece keeps len 1440 with tot_len 2000,
// and the second becomes the last with len 560.
void pbuf_realloc(pbuf *p, uint16_t new_len)
{
    if (new_len >= p->tot_len)
        return;
    uint16_t cut = static_cast<uint16_t>(p->tot_len - new_len);
    uint16_t rem = new_len;
    pbuf *q = p;
    while (rem > q->len) {
        rem = static_cast<uint16_t>(rem - q->len);
        q->tot_len = static_cast<uint16_t>(q->tot_len - cut);
        q = q->next;
        TCPIP_CHECK("pbuf_realloc", "q != NULL", q != nullptr);
    }
    // A heap block keeps its size: shrinking in place is cheaper than moving.
    q->len = rem;
    q->tot_len = rem;
    // Pieces past the new end lose one reference each, and freeing stops at a piece someone else
    // still holds.
    if (q->next)
        pbuf_free(q->next);
    q->next = nullptr;
}

// Moves the payload start of the first piece only: a positive inc exposes bytes in front of it and
// a negative inc hides bytes. It returns 1, leaving the pbuf untouched, when that is impossible.
uint8_t pbuf_header(pbuf *p, int16_t inc)
{
    if (inc == 0 || p == nullptr)
        return 0;
    if (inc < 0) {
        uint16_t hide = static_cast<uint16_t>(-inc);
        if (hide > p->len)
            return 1;
        p->payload = static_cast<uint8_t *>(p->payload) + hide;
    } else {
        if (p->type == PBUF_HEAP || p->type == PBUF_POOL) {
            uint8_t *np = static_cast<uint8_t *>(p->payload) - inc;
            // The reserve is the only room, so a follow-on pool piece, whose payload starts at
            // record_end, cannot grow at all.
            if (np < record_end(p))
                return 1;
            p->payload = np;
        } else {
            return 1;
        }
    }
    p->len = static_cast<uint16_t>(p->len + inc);
    p->tot_len = static_cast<uint16_t>(p->tot_len + inc);
    return 0;
}

// Drops one reference per piece from the head and stops at the first piece still referenced. It
// returns how many pieces were released, through the owner's function when PBUF_FLAG_CUSTOM is
// set.
uint8_t pbuf_free(pbuf *p)
{
    TCPIP_CHECK("pbuf_free", "p != NULL", p != nullptr);
    uint8_t count = 0;
    while (p) {
        TCPIP_CHECK("pbuf_free", "p->ref > 0", p->ref > 0);
        if (--p->ref > 0)
            break;
        pbuf *next = p->next;
        if (p->flags & PBUF_FLAG_CUSTOM) {
            auto *pc = reinterpret_cast<pbuf_custom *>(p);
            TCPIP_CHECK("pbuf_free", "pc->custom_free_function != NULL", pc->custom_free_function != nullptr);
            pc->custom_free_function(p);
        } else {
            TCPIP_CHECK("pbuf_free", "bad pbuf type", p->type <= PBUF_POOL);
            tcpip_free(p);
        }
        count++;
        p = next;
    }
    return count;
}

uint8_t pbuf_clen(const pbuf *p)
{
    uint8_t n = 0;
    for (; p; p = p->next)
        n++;
    return n;
}

void pbuf_ref(pbuf *p)
{
    if (p)
        p->ref++;
}

// Every head piece grows by tail's tot_len. No reference is added to tail, so the chain now holds
// the caller's reference.
void pbuf_cat(pbuf *head, pbuf *tail)
{
    TCPIP_CHECK("pbuf_cat", "(h != NULL) && (t != NULL) (programmer violates API)", head && tail);
    pbuf *p = head;
    for (; p->next; p = p->next)
        p->tot_len = static_cast<uint16_t>(p->tot_len + tail->tot_len);
    // The last piece must end the packet; a queue of several packets would break this.
    TCPIP_CHECK("pbuf_cat", "p->tot_len == p->len (of last pbuf in chain)", p->tot_len == p->len);
    p->tot_len = static_cast<uint16_t>(p->tot_len + tail->tot_len);
    p->next = tail;
}

err_t pbuf_copy(pbuf *to, const pbuf *from)
{
    TCPIP_CHECK("pbuf_copy", "pbuf_copy: target not big enough to hold source",
                to && from && to->tot_len >= from->tot_len);
    size_t off_to = 0, off_from = 0;
    while (from && to) {
        // Piece boundaries of the two chains need not line up; each step copies up to whichever
        // current piece ends first.
        size_t n = std::min<size_t>(to->len - off_to, from->len - off_from);
        std::memcpy(static_cast<uint8_t *>(to->payload) + off_to,
                    static_cast<const uint8_t *>(from->payload) + off_from, n);
        off_to += n;
        off_from += n;
        if (off_to == to->len) {
            off_to = 0;
            to = to->next;
        }
        if (off_from == from->len) {
            // A piece with a next whose tot_len equals its len ends one packet in a queue of
            // packets, which this copy refuses.
            TCPIP_CHECK("pbuf_copy", "pbuf_copy() does not allow packet queues!\n",
                        !(from->next && from->tot_len == from->len));
            off_from = 0;
            from = from->next;
        }
    }
    return E_OK;
}

uint16_t pbuf_copy_partial(const pbuf *p, void *dataptr, uint16_t len, uint16_t offset)
{
    TCPIP_CHECK("pbuf_copy_partial", "invalid buf", p != nullptr && dataptr != nullptr);
    uint16_t copied = 0;
    auto *dst = static_cast<uint8_t *>(dataptr);
    for (; p && len > 0; p = p->next) {
        // Whole pieces are skipped until offset falls inside one. The result is less than len when
        // the chain ends first.
        if (offset >= p->len) {
            offset = static_cast<uint16_t>(offset - p->len);
            continue;
        }
        uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(p->len - offset), len);
        std::memcpy(dst + copied, static_cast<const uint8_t *>(p->payload) + offset, n);
        copied = static_cast<uint16_t>(copied + n);
        len = static_cast<uint16_t>(len - n);
        offset = 0;
    }
    return copied;
}

err_t pbuf_take(pbuf *p, const void *dataptr, uint16_t len)
{
    TCPIP_CHECK("pbuf_take", "pbuf_take: invalid buf", p != nullptr && dataptr != nullptr);
    // A chain shorter than len gets nothing written, rather than a partial copy.
    if (p->tot_len < len)
        return E_BADARG;
    auto *src = static_cast<const uint8_t *>(dataptr);
    for (; p && len > 0; p = p->next) {
        uint16_t n = std::min(p->len, len);
        std::memcpy(p->payload, src, n);
        src += n;
        len = static_cast<uint16_t>(len - n);
    }
    return E_OK;
}
