/*
 * Encodes and decodes the fixed DNS header and one question section, and maps type names to their
 * codes. BuildDnsQuestion turns a dotted name and type text into a DnsQuestion that
 * WriteDnsQuestion serialises, and WriteDnsHeader does the same for the header. Each writer
 * returns its own buffer, and the caller joins them. The readers consume a reply from the buffer's
 * current read position, header first and question next, so they must be called in that order.
 */
#include "relay/dns/DnsMessage.h"

#include <cwctype>

#include "engine/base/ByteOrder.h"
#include "foundation/TextHelpers.h"

namespace {

// Index i holds the name of type code i + 1, so "MX" at index 14 maps to 15.
const wchar_t* const kTypeNames[] = {
    L"A",  L"NS",   L"MD",  L"MF",  L"CNAME", L"SOA",   L"MB", L"MG",
    L"MR", L"NULL", L"WKS", L"PTR", L"HINFO", L"MINFO", L"MX", L"TXT",
};

// Writes big-endian and keeps only the low 16 bits of v.
void PutU16(uint8_t* p, uint32_t v) { bo_write_be16(p, uint16_t(v)); }

}  // namespace

int DnsTypeFromText(const std::wstring& text)
{
    std::wstring up(text);
    // Upper-casing lets "mx" match "MX" and give 15.
    for (auto& c : up) c = wchar_t(std::towupper(c));
    for (int i = 0; i < 16; ++i)
        if (up == kTypeNames[i]) return i + 1;
    return -1;
}

std::unique_ptr<CDnsBuffer> WriteDnsHeader(const DnsHeader& h)
{
    // Six 16-bit fields in wire order make the 12-byte header.
    uint8_t b[12];
    PutU16(b, h.id);
    PutU16(b + 2, h.flags);
    PutU16(b + 4, h.qdcount);
    PutU16(b + 6, h.ancount);
    PutU16(b + 8, h.nscount);
    PutU16(b + 10, h.arcount);
    auto out = std::make_unique<CDnsBuffer>();
    out->Append(b, sizeof b);
    return out;
}

DnsQuestion BuildDnsQuestion(const std::wstring& name, const std::wstring& type)
{
    DnsQuestion q;
    size_t from = 0;
    for (;;) {
        size_t dot = name.find(L'.', from);
        if (dot == std::wstring::npos) {
            q.labels.push_back(name.substr(from));
            break;
        }
        q.labels.push_back(name.substr(from, dot - from));
        from = dot + 1;
    }
    q.type = uint16_t(DnsTypeFromText(type));  // -1 becomes 0xFFFF
    q.klass = 1;
    return q;
}

std::unique_ptr<CDnsBuffer> WriteDnsQuestion(const DnsQuestion& q)
{
    auto out = std::make_unique<CDnsBuffer>();
    for (const auto& label : q.labels) {
        std::string bytes = WideToAnsiString(std::wstring_view(label));
        uint8_t len = uint8_t(bytes.size());
        out->Append(&len, 1);
        out->Append(bytes.data(), bytes.size());
    }
    // tail[0] stays zero as the root label that ends the name, and the type and class follow at
    // offsets 1 and 3.
    uint8_t tail[5] = {0};
    PutU16(tail + 1, q.type);
    PutU16(tail + 3, q.klass);
    out->Append(tail, sizeof tail);
    return out;
}

void ReadDnsHeader(CDnsBuffer& b, DnsHeader& h)
{
    // id and flags are 32-bit fields, so they are read through a 16-bit temporary.
    uint16_t v;
    if (b.ReadU16(v)) h.id = v;
    if (b.ReadU16(v)) h.flags = v;
    b.ReadU16(h.qdcount);
    b.ReadU16(h.ancount);
    b.ReadU16(h.nscount);
    b.ReadU16(h.arcount);
}

void ReadDnsQuestion(CDnsBuffer& b, DnsQuestion& q)
{
    std::wstring name = b.ReadNamePlain();
    q.labels.clear();
    size_t from = 0;
    // An empty name yields no labels, whereas BuildDnsQuestion gives one empty label for it.
    while (!name.empty()) {
        size_t dot = name.find(L'.', from);
        q.labels.push_back(name.substr(from, dot == std::wstring::npos ? dot : dot - from));
        if (dot == std::wstring::npos) break;
        from = dot + 1;
    }
    b.ReadU16(q.type);
    b.ReadU16(q.klass);
}
