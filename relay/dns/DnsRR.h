// CDnsRR and its typed records (A, NS, CNAME, MX, Default), and the owning
// list CDnsRRPtrList.
//
// Parse reads from a CDnsBuffer's read position; a field past the end of the
// message is not read and keeps its previous value, so malformed replies give
// empty texts rather than errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/dns/DnsBuffer.h"

class CDnsRR {
public:
    virtual ~CDnsRR() = default;
    // Base form: owner name, type, class, TTL, RDATA length. Typed records
    // parse only their RDATA here.
    virtual void Parse(CDnsBuffer& buffer);
    virtual std::wstring ToText() const;
    // Takes over the typed data of another record of the same class.
    virtual void CopyData(const CDnsRR& /*other*/) {}

    // A new record of the class the type selects, carrying the base fields;
    // null when memory is exhausted.
    static std::unique_ptr<CDnsRR> CreateTyped(const CDnsRR& base);

    std::wstring name;
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    uint16_t rdlength = 0;

protected:
    std::wstring BaseText() const;
};

class CDnsRRA : public CDnsRR {
public:
    void Parse(CDnsBuffer& buffer) override;
    std::wstring ToText() const override;
    void CopyData(const CDnsRR& other) override;
    std::wstring address;
};

class CDnsRRNS : public CDnsRR {
public:
    void Parse(CDnsBuffer& buffer) override;
    std::wstring ToText() const override;
    void CopyData(const CDnsRR& other) override;
    std::wstring nameServer;
};

class CDnsRRCNAME : public CDnsRR {
public:
    void Parse(CDnsBuffer& buffer) override;
    std::wstring ToText() const override;
    void CopyData(const CDnsRR& other) override;
    std::wstring canonicalName;
};

class CDnsRRMX : public CDnsRR {
public:
    void Parse(CDnsBuffer& buffer) override;
    std::wstring ToText() const override;
    void CopyData(const CDnsRR& other) override;
    uint16_t preference = 0;
    std::wstring exchange;
};

class CDnsRRDefault : public CDnsRR {
public:
    void Parse(CDnsBuffer& buffer) override;
    void CopyData(const CDnsRR& other) override;
    std::vector<uint8_t> rdata;
};

// Ordered list that owns its records.
using CDnsRRPtrList = std::vector<std::unique_ptr<CDnsRR>>;
