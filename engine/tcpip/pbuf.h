// Packet buffers: the one buffer type of the stack.
//
// A pbuf chain is one packet; every piece carries the length of itself and
// of all pieces behind it (tot_len). Whoever holds a reference frees it with
// pbuf_free; input functions of the stack take ownership of the pbuf they are
// given. Header reserves (the layer) let lower layers prepend their headers in
// place. Memory comes from the ordinary heap through the current stack context
// (so tests can make allocation fail); a failed allocation returns null.
// Engine thread only: nothing here is locked.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/tcpip/tcpip_err.h"

enum pbuf_layer { PBUF_LAYER_TRANSPORT = 0, PBUF_LAYER_IP = 1, PBUF_LAYER_LINK = 2, PBUF_LAYER_RAW = 3 };
enum pbuf_type : uint8_t { PBUF_HEAP = 0, PBUF_CONST_REF = 1, PBUF_EXT_REF = 2, PBUF_POOL = 3 };

constexpr uint8_t PBUF_FLAG_PUSHED = 0x01;
constexpr uint8_t PBUF_FLAG_CUSTOM = 0x02;
constexpr uint8_t PBUF_FLAG_FIN_PENDING = 0x20;
// Set by the device path on a TCP packet whose checksum the local kernel
// vouched for (it was made on this machine): input does not verify it.
constexpr uint8_t PBUF_FLAG_CSUM_VOUCHED = 0x40;

constexpr uint16_t PBUF_POOL_BUFSIZE = 1516;
constexpr size_t MEM_ALIGNMENT = 4;

struct pbuf {
    pbuf *next;
    void *payload;
    uint16_t tot_len;
    uint16_t len;
    uint8_t type;
    uint8_t flags;
    uint16_t ref;
};

typedef void (*pbuf_free_custom_fn)(pbuf *p);

// A pbuf whose release is done by its owner's function instead of free().
struct pbuf_custom {
    pbuf p;
    pbuf_free_custom_fn custom_free_function;
};

pbuf *pbuf_alloc(int layer, uint16_t length, int type);
void pbuf_realloc(pbuf *p, uint16_t new_len);
uint8_t pbuf_header(pbuf *p, int16_t header_size_increment);
uint8_t pbuf_free(pbuf *p);
uint8_t pbuf_clen(const pbuf *p);
void pbuf_ref(pbuf *p);
void pbuf_cat(pbuf *head, pbuf *tail);
err_t pbuf_copy(pbuf *to, const pbuf *from);
uint16_t pbuf_copy_partial(const pbuf *p, void *dataptr, uint16_t len, uint16_t offset);
err_t pbuf_take(pbuf *p, const void *dataptr, uint16_t len);

// Size of a pbuf record as laid out in front of heap and pool payloads.
constexpr size_t PBUF_RECORD_SIZE = (sizeof(pbuf) + MEM_ALIGNMENT - 1) & ~(MEM_ALIGNMENT - 1);
