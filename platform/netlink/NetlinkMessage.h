// The one builder of netlink messages and their attributes, and the one
// walker of what comes back, for every netlink family we speak (rtnetlink's
// links, addresses and routes; nf_tables' tables, chains and rules). A
// walk never reads past the length it was given: an attribute or message
// that does not fit ends it, and the walk says so.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Attributes appended to a message's bytes, each padded to the netlink
// alignment; a nest's length is written when it is closed.
class NetlinkAttributes {
public:
    explicit NetlinkAttributes(std::string* out) : m_out(out) {}

    void Put(uint16_t type, const void* data, size_t length);
    void PutU32(uint16_t type, uint32_t value);            // host order, as rtnetlink takes it
    void PutBe32(uint16_t type, uint32_t value);           // network order, as nf_tables takes it
    void PutText(uint16_t type, const std::string& text);  // with its terminating zero
    void PutBytes(uint16_t type, const std::string& bytes);
    // Attributes built elsewhere, as they are.
    void Append(const std::string& attributes) { m_out->append(attributes); }
    // Opens a nest: the offset its length is written at by Close.
    size_t Open(uint16_t type);
    void Close(size_t at);

private:
    std::string* m_out;
};

// One request: the netlink header, a family header (ifinfomsg, rtmsg,
// nfgenmsg, ...) zeroed to be filled, then attributes.
class NetlinkMessage {
public:
    NetlinkMessage(uint16_t type, uint16_t flags, size_t familyHeader);

    template <typename Family>
    Family* Header() {
        return reinterpret_cast<Family*>(&m_bytes[NLMSG_HDRLEN]);
    }
    NetlinkAttributes Attributes() { return NetlinkAttributes(&m_bytes); }
    // Appends the message, its length and this sequence number set (and
    // these flags added), to out.
    void AppendTo(std::string* out, uint32_t sequence, uint16_t flags = 0) const;

private:
    std::string m_bytes;
};

inline size_t LengthOf(const nlattr* a) { return a->nla_len; }
inline size_t LengthOf(const nlmsghdr* h) { return h->nlmsg_len; }

// Walks headers of one kind (nlattr, nlmsghdr) laid one after another in
// [at, at + length), each padded to the netlink alignment, calling
// take(header) until it returns false. False when bytes are left that do
// not make one (one cut short).
template <typename Header, typename Take>
bool ForEachAligned(const void* at, size_t length, Take take) {
    static_assert(NLA_ALIGNTO == NLMSG_ALIGNTO, "one alignment for attributes and messages");
    const char* p = static_cast<const char*>(at);
    while (length >= sizeof(Header)) {
        const auto* h = reinterpret_cast<const Header*>(p);
        const size_t size = LengthOf(h);
        if (size < sizeof(Header) || size > length) return false;
        if (!take(h)) return true;
        const size_t step = NLA_ALIGN(size);
        if (step >= length) return true;
        p += step;
        length -= step;
    }
    return length == 0;
}

// Calls take(type, data, length) for each attribute in [at, at + length),
// the type without its nested and byte-order marks. False when an
// attribute did not fit (the walk stops there).
template <typename Take>
bool ForEachAttribute(const void* at, size_t length, Take take) {
    return ForEachAligned<nlattr>(at, length, [&](const nlattr* a) {
        take(uint16_t(a->nla_type & NLA_TYPE_MASK), reinterpret_cast<const char*>(a) + NLA_HDRLEN,
             size_t(a->nla_len - NLA_HDRLEN));
        return true;
    });
}

// A message's family header, or nullptr when the message is too short to
// hold one.
template <typename Family>
const Family* FamilyHeader(const nlmsghdr* h) {
    return h->nlmsg_len >= NLMSG_LENGTH(sizeof(Family)) ? static_cast<const Family*>(NLMSG_DATA(h)) : nullptr;
}

// The attributes after a message's family header of this type.
template <typename Family, typename Take>
bool ForEachAttribute(const nlmsghdr* h, Take take) {
    const size_t start = NLMSG_SPACE(sizeof(Family));
    if (h->nlmsg_len < start) return false;
    return ForEachAttribute(reinterpret_cast<const char*>(h) + start, h->nlmsg_len - start, take);
}

// An attribute's value: text up to its first zero; a number (0 when the
// attribute is too short for one).
std::string AttributeText(const char* data, size_t length);
uint32_t AttributeU32(const char* data, size_t length);
uint32_t AttributeBe32(const char* data, size_t length);

// Calls take(message) for each whole message in [at, at + length) until it
// returns false. False when bytes are left that do not make a message (one
// cut short).
template <typename Take>
bool ForEachMessage(const void* at, size_t length, Take take) {
    return ForEachAligned<nlmsghdr>(at, length, take);
}

// What a reader made of one message of an answer: an object it keeps, one
// it passes by (another family, another table), or bytes that do not make
// what the message's type says (which fails the call that read it).
enum class Parsed { kKept, kPassed, kMalformed };

}  // namespace platform
