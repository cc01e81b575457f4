/*
 * Decodes DNS resource records in two steps and renders them as text. A caller parses a plain
 * CDnsRR for the fixed fields, then passes it to CreateTyped to get the subclass its type code
 * selects, with those fields copied. It then calls that object's Parse to read the RDATA. ToText
 * joins the shared fields from BaseText with the typed data, and CopyData moves typed data between
 * records of the same class.
 */
#include "relay/dns/DnsRR.h"

#include <cstdio>
#include <new>

std::wstring CDnsRR::BaseText() const
{
    // The signed casts make large values print negative: a TTL of 0xFFFFFFFF shows as -1, as does
    // type 0xFFFF.
    return L"Name=" + name + L"\nTTL=" + std::to_wstring(int32_t(ttl)) + L"\nTYPE=" +
           std::to_wstring(int16_t(type)) + L"\n";
}

void CDnsRR::Parse(CDnsBuffer& b)
{
    // Fields are read in the record's wire order: name, type, class, TTL, RDATA length.
    name = b.ReadName();
    b.ReadU16(type);
    b.ReadU16(klass);
    b.ReadU32(ttl);
    b.ReadU16(rdlength);
}

std::wstring CDnsRR::ToText() const { return BaseText(); }

std::unique_ptr<CDnsRR> CDnsRR::CreateTyped(const CDnsRR& base)
{
    std::unique_ptr<CDnsRR> rr;
    // Codes 1, 2, 5 and 15 pick the A, NS, CNAME and MX classes; any other code keeps its RDATA as
    // raw bytes.
    switch (base.type) {
    case 1: rr.reset(new (std::nothrow) CDnsRRA); break;
    case 2: rr.reset(new (std::nothrow) CDnsRRNS); break;
    case 5: rr.reset(new (std::nothrow) CDnsRRCNAME); break;
    case 15: rr.reset(new (std::nothrow) CDnsRRMX); break;
    default: rr.reset(new (std::nothrow) CDnsRRDefault); break;
    }
    // nothrow new yields null instead of throwing, and that null is returned as is.
    if (!rr) return rr;
    rr->name = base.name;
    rr->type = base.type;
    rr->klass = base.klass;
    rr->ttl = base.ttl;
    rr->rdlength = base.rdlength;
    return rr;
}

void CDnsRRA::Parse(CDnsBuffer& b)
{
    uint8_t a[4];
    // With fewer than four bytes left, the address keeps its previous value.
    if (!b.ReadBytes(a, 4)) return;
    wchar_t text[20];
    std::swprintf(text, 20, L"%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    address = text;
}

std::wstring CDnsRRA::ToText() const
{
    return L"A Record:\n" + BaseText() + L"A=" + address + L"\n\n";
}

void CDnsRRA::CopyData(const CDnsRR& other)
{
    // A record of another class leaves the address unchanged.
    if (auto* o = dynamic_cast<const CDnsRRA*>(&other)) address = o->address;
}

void CDnsRRNS::Parse(CDnsBuffer& b) { nameServer = b.ReadName(); }

std::wstring CDnsRRNS::ToText() const
{
    return L"NS Record:\n" + BaseText() + L"NS=" + nameServer + L"\n";
}

void CDnsRRNS::CopyData(const CDnsRR& other)
{
    if (auto* o = dynamic_cast<const CDnsRRNS*>(&other)) nameServer = o->nameServer;
}

void CDnsRRCNAME::Parse(CDnsBuffer& b) { canonicalName = b.ReadName(); }

std::wstring CDnsRRCNAME::ToText() const
{
    return L"CNAME Record:\n" + BaseText() + L"CName=" + canonicalName + L"\n\n";
}

void CDnsRRCNAME::CopyData(const CDnsRR& other)
{
    if (auto* o = dynamic_cast<const CDnsRRCNAME*>(&other)) canonicalName = o->canonicalName;
}

void CDnsRRMX::Parse(CDnsBuffer& b)
{
    size_t start = b.ReadPos();
    b.ReadU16(preference);
    exchange = b.ReadName();
    // The exchange name may be compressed; the next record starts after the
    // RDATA however the name was encoded.
    b.SetReadPos(start + rdlength);
}

std::wstring CDnsRRMX::ToText() const
{
    return L"MX Record\n" + BaseText() + L"Preference=" + std::to_wstring(preference) +
           L"\nExchange=" + exchange + L"\n\n";
}

void CDnsRRMX::CopyData(const CDnsRR& other)
{
    if (auto* o = dynamic_cast<const CDnsRRMX*>(&other)) {
        preference = o->preference;
        exchange = o->exchange;
    }
}

void CDnsRRDefault::Parse(CDnsBuffer& b)
{
    // When the RDATA would run past the message, nothing is read and the read position stays put.
    if (b.Remaining() < rdlength) return;
    rdata.resize(rdlength);
    b.ReadBytes(rdata.data(), rdlength);
}

void CDnsRRDefault::CopyData(const CDnsRR& other)
{
    if (auto* o = dynamic_cast<const CDnsRRDefault*>(&other)) rdata = o->rdata;
}
