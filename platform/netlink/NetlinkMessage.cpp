/*
 * Builds netlink requests byte by byte in a string and reads fixed-size values out of received
 * attributes. A message starts as a zeroed netlink header followed by a family header, and its
 * attributes are appended to those same bytes. Length, sequence number and extra flags are stamped
 * only when AppendTo copies the message out, so one message can be sent more than once.
 */
#include "platform/netlink/NetlinkMessage.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform {

void NetlinkAttributes::Put(uint16_t type, const void* data, size_t length) {
    nlattr a{};
    // nla_len counts the header and the data but not the padding that follows.
    a.nla_len = uint16_t(NLA_HDRLEN + length);
    a.nla_type = type;
    m_out->append(reinterpret_cast<const char*>(&a), sizeof a);
    if (length != 0) m_out->append(static_cast<const char*>(data), length);
    // Pads the whole buffer to the next alignment. For example, 5 data bytes after the 4-byte
    // header make 9 bytes, padded to 12, so the next attribute starts aligned.
    m_out->append(NLA_ALIGN(m_out->size()) - m_out->size(), '\0');
}

void NetlinkAttributes::PutU32(uint16_t type, uint32_t value) { Put(type, &value, sizeof value); }

void NetlinkAttributes::PutBe32(uint16_t type, uint32_t value) { PutU32(type, htonl(value)); }

void NetlinkAttributes::PutText(uint16_t type, const std::string& text) {
    // The size includes the terminating zero that c_str supplies.
    Put(type, text.c_str(), text.size() + 1);
}

void NetlinkAttributes::PutBytes(uint16_t type, const std::string& bytes) {
    Put(type, bytes.data(), bytes.size());
}

size_t NetlinkAttributes::Open(uint16_t type) {
    const size_t at = m_out->size();
    nlattr a{};
    a.nla_type = uint16_t(type | NLA_F_NESTED);
    m_out->append(reinterpret_cast<const char*>(&a), sizeof a);
    return at;
}

void NetlinkAttributes::Close(size_t at) {
    // The nest's length runs from its header to the current end, including the nested attributes'
    // padding. It is written over nla_len at offset at.
    const uint16_t length = uint16_t(m_out->size() - at);
    memcpy(&(*m_out)[at], &length, sizeof length);
}

NetlinkMessage::NetlinkMessage(uint16_t type, uint16_t flags, size_t familyHeader)
    : m_bytes(NLMSG_SPACE(familyHeader), '\0') {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    memcpy(&m_bytes[0], &h, sizeof h);
}

void NetlinkMessage::AppendTo(std::string* out, uint32_t sequence, uint16_t flags) const {
    const size_t at = out->size();
    out->append(m_bytes);
    nlmsghdr h;
    memcpy(&h, &(*out)[at], sizeof h);
    // The length is the size of the bytes at copy time, so attributes appended after construction
    // are counted.
    h.nlmsg_len = uint32_t(m_bytes.size());
    h.nlmsg_seq = sequence;
    h.nlmsg_flags = uint16_t(h.nlmsg_flags | flags);
    memcpy(&(*out)[at], &h, sizeof h);
}

std::string AttributeText(const char* data, size_t length) {
    // strnlen stops at length, so text with no zero is never read past its attribute.
    return std::string(data, strnlen(data, length));
}

uint32_t AttributeU32(const char* data, size_t length) {
    uint32_t value = 0;
    if (length >= sizeof value) memcpy(&value, data, sizeof value);
    return value;
}

uint32_t AttributeBe32(const char* data, size_t length) { return ntohl(AttributeU32(data, length)); }

}  // namespace platform
