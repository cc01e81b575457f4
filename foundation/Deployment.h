#pragma once
// CDeployment: every outside address and every built-in key, token or key
// phrase of the program, as deployment values.
//
// One process-wide object, read once (on first use) from
// <executable folder>/config/deployment.ini, section "basic"; the file named
// by $LARKMOOR_DEPLOYMENT_FILE replaces that path (test scripts use it),
// for root only when it lies in root's own folders (EnvironmentFile).
// A key missing from the file keeps its built-in default, which is exactly
// the value the program has always used. Adding a key is one line in the
// table in Deployment.cpp.
//
// Values are secrets as often as not: nothing here logs them, and callers
// must not either. Thread-safe.

#include <string>
#include <vector>

class CDeployment {
public:
    struct Key {
        const char* name;
        const char* defaultValue;
    };

    // The object, loaded on first use.
    static CDeployment& GetInstance();

    // The value of a key of the table; the empty text for an unknown key.
    std::string Get(const char* name) const;
    bool GetBool(const char* name) const;  // "1", "true", "yes" (any case)
    int GetInt(const char* name) const;

    // Re-reads from `path` (unknown keys in the file are ignored, missing
    // ones take their defaults); for start-up options and tests.
    void LoadFile(const std::string& path);
    // Overrides one value in memory (tests).
    void Set(const char* name, const std::string& value);

    static const std::vector<Key>& Keys();

    // $LARKMOOR_DEPLOYMENT_FILE when it is set and may be used: the file
    // holds the keys and the CA that vouches for every server, so root
    // takes it only from a folder of its own (IsRootsOwnPath); otherwise
    // the default file is read instead, and the refusal is said once on
    // stderr. Empty when the default applies.
    static std::string EnvironmentFile();

private:
    CDeployment();
    struct Impl;
    Impl* impl_;  // never freed: the object lives for the process
};

// Key names, so that callers cannot misspell them.
namespace deployment {
inline constexpr const char kContainerKeyPhrase[] = "container_key_phrase";
inline constexpr const char kContainerDigitConstant[] = "container_digit_constant";
inline constexpr const char kContainerGuidPhrase1[] = "container_guid_phrase_1";
inline constexpr const char kContainerGuidPhrase2[] = "container_guid_phrase_2";
inline constexpr const char kCaBundle[] = "ca_bundle";
inline constexpr const char kTlsVerify[] = "tls_verify";
inline constexpr const char kSettingsTestUrl[] = "settings_test_url";
inline constexpr const char kSmartDnsForwarder1[] = "smartdns_forwarder_1";
inline constexpr const char kSmartDnsForwarder2[] = "smartdns_forwarder_2";
inline constexpr const char kSmartDnsZoneForwarder1[] = "smartdns_zone_forwarder_1";
inline constexpr const char kSmartDnsZoneForwarder2[] = "smartdns_zone_forwarder_2";
inline constexpr const char kDirectSitePatterns[] = "direct_site_patterns";
inline constexpr const char kResolvConf[] = "resolv_conf";
}  // namespace deployment
