#pragma once
// CDeployment: every outside address and every built-in key, token or key
// phrase of the program, as deployment values.
//
// One process-wide object, read once (on first use) from
// <executable folder>/config/deployment.ini, section "basic"; the file named
// by $LARKMOOR_DEPLOYMENT_FILE replaces that path (test scripts use it)
// when it can be used: a regular file, for root in root's own folders
// (ReadEnvironmentFile).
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
    // ones take their defaults); for start-up options and tests. Root
    // reads it only where the trust rule takes it, with the program owner's
    // exception (TrustRule.h); a file refused is said on stderr.
    void LoadFile(const std::string& path);
    // The same from `text`, the whole text of such a file.
    void LoadText(const std::string& text);
    // Re-reads from the file of $LARKMOOR_DEPLOYMENT_FILE where
    // ReadEnvironmentFile takes it, else from `defaultPath`.
    void LoadEnvironmentFileOr(const std::string& defaultPath);
    // Overrides one value in memory (tests).
    void Set(const char* name, const std::string& value);

    static const std::vector<Key>& Keys();

    // The text of the file $LARKMOOR_DEPLOYMENT_FILE names, when it is set
    // and may be used. The file holds the keys and the CA that vouches for
    // every server, so root takes it only as a regular file reached through
    // folders and links of root's own (OpenOwnEntry: no link on procfs, so
    // not /dev/stdin or /proc/self/fd/N either, whose object may be a
    // user's), and reads it from the descriptor so checked, never again by
    // name. Any user takes only a regular file of at most 1 MiB, never
    // waited for. Otherwise it is false, the default file applies, and the
    // reason (not found, not a regular file, ...) is said once on stderr.
    // False too when the variable is unset.
    static bool ReadEnvironmentFile(std::string* text);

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
