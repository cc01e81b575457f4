#include <gtest/gtest.h>

#include <memory>

#include "catalogue/ProxyLinks.h"

namespace {

// Base64 bodies below were made once with coreutils base64 / basenc.
struct LinkCase {
    const char* link;
    bool accepted;
    int type = 0;
    const char *host = "", *method = "", *password = "", *user = "";
    uint16_t port = 0;
    const char *protocol = "", *obfs = "", *remarks = "";
    const char *obfsParam = "", *protocolParam = "", *group = "";
    uint16_t udpPort = 0;
    uint8_t uot = 0;
};

const LinkCase kLinks[] = {
    // ss, older form: base64 of method:password@host:port, "#" remarks; the
    // password keeps its "@" (the last "@" splits).
    {"ss://YWVzLTI1Ni1jZmI6cGFAc3NAMTAuMC4wLjE6ODM4OA==#My%20Node+1", true, 6, "10.0.0.1", "aes-256-cfb",
     "pa@ss", "", 8388, "origin", "plain", "My Node 1"},
    {"SS://YWVzLTI1Ni1jZmI6cGFAc3NAMTAuMC4wLjE6ODM4OA", true, 6, "10.0.0.1", "aes-256-cfb", "pa@ss", "", 8388,
     "origin", "plain", ""},
    // ss, newer form: base64 user part, plain user part, four fields.
    {"ss://YWVzLTEyOC1nY206c2VjcmV0@ h.example :443#r", true, 6, "h.example", "aes-128-gcm", "secret", "",
     443, "origin", "plain", "r"},
    {"ss://rc4-md5:pw@h.example:8388", true, 6, "h.example", "rc4-md5", "pw", "", 8388, "origin", "plain",
     ""},
    {"ss://dGxzMS4yX3RpY2tldF9hdXRoOmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjpwdw==@h:1", true, 6, "h",
     "aes-256-cfb", "pw", "", 1, "auth_aes128_md5", "tls1.2_ticket_auth", ""},
    {"ss://x:rc4:pw@h:0", true, 6, "h", "rc4", "pw", "", 0, "origin", "plain", ""},
    {"ss://rc4:pw@h:abc", true, 6, "h", "rc4", "pw", "", 0, "origin", "plain", ""},
    {"ss://rc4:pw@h:70000", true, 6, "h", "rc4", "pw", "", 0, "origin", "plain", ""},  // not wrapped to 4464
    {"ss://m:pw@h", false},
    {"ss://m:pw@:1", false},
    {"ss://mpw@h:1", false},  // one user field after decoding
    {"ss://m:pw@h:1//x", false},
    {"ss://", false},
    // "-" and "_" stop the standard decoder, so only ssr reads this body.
    {"ss://aC5leGFtcGxlOjgzODg6b3JpZ2luOmFlcy0yNTYtY2ZiOnBsYWluOi1fOC8_cmVtYXJrcz1UWGtnVG05a1pR", false},
    // ssr: base64url body, "_compatible" dropped, query keys in any case,
    // empty values skipped, items without "=" ignored.
    {"ssr://aC5leGFtcGxlOjgzODg6b3JpZ2luOmFlcy0yNTYtY2ZiOnBsYWluOi1fOC8_cmVtYXJrcz1UWGtnVG05a1pR", true, 6,
     "h.example", "aes-256-cfb", "\xfb\xff", "", 8388, "origin", "plain", "My Node"},
    {"SSR://"
     "aC5leD5hbXBsZTo4Mzg4OmF1dGhfc2hhMV92NF9jb21wYXRpYmxlOnJjNC1tZDU6aHR0cF9zaW1wbGVfY29tcGF0aWJsZTpjSGMv"
     "P29iZnNwYXJhbT0mT0JGU1BBUkFNPWIySm1jeTVsZUdGdGNHeGwmZ3JvdXA9WjNKdyZ1ZHBwb3J0PTUzJnVvdD0xJm5vZXF1YWxz",
     true, 6, "h.ex>ample", "rc4-md5", "pw", "", 8388, "auth_sha1_v4", "http_simple", "", "obfs.example", "",
     "grp", 53, 1},
    {"ssr://h:1:origin:none:plain:cHc/?remarks=TXkgTm9kZQ==/?group=Z3Jw", true, 6, "h", "none", "pw", "", 1,
     "origin", "plain", ""},  // a second "/?": the query is not read
    {"ssr://h:1:origin:none:plain", false},
    {"ssr://h:1:origin:none:plain:cHc:x", false},
    {"ssr://h:0:origin:none:plain:cHc", false},
    {"ssr://h:65536:origin:none:plain:cHc", false},
    {"ssr://:1:origin:none:plain:cHc", false},
    // vrel: user:method:password@type:host:port, plain or base64.
    {"vrel://dXNlcjpub25lOnBhc3NANTpoLmV4YW1wbGU6MTA4MA==", true, 5, "h.example", "none", "pass", "user",
     1080, "", "", ""},
    {"vrel://u::p@3: proxy :8080", true, 3, "proxy", "", "p", "u", 8080, "", "", ""},
    {"vrel://u:rc4:p@6:h:1", true, 6, "h", "rc4", "p", "u", 1, "", "", ""},
    {"VREL://u:m:p@5:h:1", false},
    {"vrel://u:m:p@2:h:1", false},
    {"vrel://u:m:p@7:h:1", false},
    {"vrel://u:m@5:h:1", false},
    {"vrel://u:m:p@5::1", false},
    {"http://u:m:p@5:h:1", false},
    {"", false},
};

TEST(ProxyLinks, LiteralLinksGiveFieldsOrRefusal) {
    for (const LinkCase& c : kLinks) {
        SCOPED_TRACE(c.link);
        std::unique_ptr<CNodeInfo> node(ParseProxyLink(c.link));
        ASSERT_EQ(node != nullptr, c.accepted);
        if (!node) continue;
        EXPECT_EQ(node->type, c.type);
        EXPECT_EQ(node->host, c.host);
        EXPECT_EQ(node->port, c.port);
        EXPECT_EQ(node->method, c.method);
        EXPECT_EQ(node->password, c.password);
        EXPECT_EQ(node->user, c.user);
        EXPECT_EQ(node->protocol, c.protocol);
        EXPECT_EQ(node->obfs, c.obfs);
        EXPECT_EQ(node->remarks, c.remarks);
        EXPECT_EQ(node->obfsParam, c.obfsParam);
        EXPECT_EQ(node->protocolParam, c.protocolParam);
        EXPECT_EQ(node->group, c.group);
        EXPECT_EQ(node->udpPort, c.udpPort);
        EXPECT_EQ(node->udpOverTcp, c.uot);
        EXPECT_EQ(node->status, 1);
        EXPECT_EQ(node->countryIndex, -1);
        EXPECT_EQ(node->activeFlag, 1);
        EXPECT_EQ(node->source, 0);
    }
}

// A Shadowsocks link must name a method of the cipher table; anything else
// is refused with its reason instead of becoming "none" (no encryption).
TEST(ProxyLinks, UnknownCipherMethodsAreRefused) {
    struct Case {
        const char* link;
        const char* method;  // null: refused for its method
    } cases[] = {
        {"ss://aes-256-cfb:pw@h:1", "aes-256-cfb"},
        {"ss://AES-256-CFB:pw@h:1", "AES-256-CFB"},
        {"ss://none:pw@h:1", "none"},  // plain text, chosen by name
        {"ss://xchacha20-ietf-poly1305:pw@h:1", "xchacha20-ietf-poly1305"},
        {"ss://des-cbc:pw@h:1", nullptr},
        {"ss://aes-256-cfb :pw@h:1", nullptr},
        {"ss://:pw@h:1", nullptr},
        {"ss://nonE2:pw@h:1", nullptr},
        {"ssr://h:1:origin:bogus:plain:cHc", nullptr},
        {"ssr://h:1:origin:rc4-md5-6:plain:cHc", "rc4-md5-6"},
        {"vrel://u:bogus:p@6:h:1", nullptr},
        // SOCKS and HTTP nodes carry no cipher: their method is not looked at.
        {"vrel://u:bogus:p@5:h:1", "bogus"},
        {"vrel://u::p@3:h:1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        std::string refusal = "stale";
        std::unique_ptr<CNodeInfo> node(ParseProxyLink(c.link, &refusal));
        if (c.method) {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->method, c.method);
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_EQ(node, nullptr);
            EXPECT_NE(refusal.find("Unknown encryption method"), std::string::npos) << refusal;
        }
    }
    std::string refusal = "stale";
    EXPECT_EQ(ParseProxyLink("ss://", &refusal), nullptr);
    EXPECT_EQ(refusal, "") << "other refusals have no cipher message";
    EXPECT_EQ(ParseProxyLink("ss://des-cbc:pw@h:1", &refusal), nullptr);
    EXPECT_EQ(refusal, "Unknown encryption method \"des-cbc\": the node is refused.");
}

}  // namespace
