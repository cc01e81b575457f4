// DNS header and question: the field records and their wire encoders and
// decoders, and the record-type names.
//
// Encoders return a new buffer that the caller owns (a unique_ptr). Decoders
// read from the buffer's read position and leave fields that do not fit in
// the message at their previous values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/dns/DnsBuffer.h"

struct DnsHeader {
    uint32_t id = 0;     // 16 bits used
    uint32_t flags = 0;  // 16 bits used
    uint16_t qdcount = 0;
    uint16_t ancount = 0;
    uint16_t nscount = 0;
    uint16_t arcount = 0;
};

struct DnsQuestion {
    std::vector<std::wstring> labels;
    uint16_t type = 0;
    uint16_t klass = 0;
};

// Record type code for a type name ("A", "MX", ... compared upper-cased);
// -1 for any other text, which goes on the wire as 0xFFFF.
int DnsTypeFromText(const std::wstring& text);

std::unique_ptr<CDnsBuffer> WriteDnsHeader(const DnsHeader& header);
// Splits the name at every "." (empty pieces become empty labels), class IN.
DnsQuestion BuildDnsQuestion(const std::wstring& name, const std::wstring& type);
// Each label as one length byte (its byte count, low eight bits) and its
// bytes, then a zero byte, the type and the class.
std::unique_ptr<CDnsBuffer> WriteDnsQuestion(const DnsQuestion& question);

void ReadDnsHeader(CDnsBuffer& buffer, DnsHeader& header);
void ReadDnsQuestion(CDnsBuffer& buffer, DnsQuestion& question);
