/*
 * Checks how version texts are compared and how CheckVersion turns a server reply into its output
 * buffers and status text. IsNewerVersion is tested with a table of edge cases, then against a
 * base-ten weighting over every pair of generated versions. CheckVersionTest fills each output
 * buffer with "untouched" before a call, so each test can see which outputs a call wrote. The
 * CheckVersion tests cover failing steps, TLS trust through the deployment's CA, the https-only
 * rule, and how sources, flags and short buffers are handled.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "UpdaterFixture.h"
#include "updater/IsNewerVersion.h"

namespace updater_test {
namespace {

// Each row gives a current and an offered version and whether the offered one counts as newer. The
// rows cover shorter versions padded with zero parts, parts of ten or more compared as whole
// integers, digits read up to the first other character, and empty parts. Values past 32 bits are
// expected to give false whichever side they are on.
TEST(IsNewerVersion, PartByPartAsIntegersWithSafeFailures) {
    struct Case {
        const char* current;
        const char* offered;
        bool newer;
    } cases[] = {
        {"1.9", "2.0", true},
        {"1.2", "1.2", false},
        {"1.2", "1.2.0", false},  // padded with "0"
        {"1.2", "1.2.1", true},
        {"2.0", "10", true},  // 10 is padded to 10.0
        {"2.0", "1.9", false},
        // A part of 10 or more no longer carries into the part before it.
        {"1.2.0", "1.1.15", false},
        {"1.1.15", "1.2.0", true},
        {"1.10", "2.0", true},
        {"1.9", "1.10", true},
        {"1.10", "1.9", false},
        {"1.3.0", "1.2.10", false},
        {"1.2.10", "1.3.0", true},
        {"1.0", "214748365.0", true},
        {"0.9", "1.0.0.0.0.0.0.0.0.0.0", true},
        {"3", "3beta.1", true},  // digits up to the first other character
        {"3.0", "3beta", false},
        {"", "1", true},  // an empty text has no parts
        {"1", "", false},
        {"", "", false},
        {"0.9", "1..2", false},  // an empty part has no digits
        {"0.9", ".5", false},
        {"0.9", "x.1", false},
        {"1.0", " +2.0", true},       // white space and sign as atoi reads them
        {"1", "99999999999", false},  // past 32 bits
        {"99999999999", "1", false},  // either side
        {"1", "2147483647", true},
        {"1", "2147483648", false},
        {"0.0.0.0.0.0.0.0.0.0.1", "0.0.0.0.0.0.0.0.0.0.2", true},  // eleven parts
    };
    for (const Case& c : cases)
        EXPECT_EQ(casswin::IsNewerVersion(c.current, c.offered), c.newer) << c.current << " -> " << c.offered;
}

// With single-digit parts the order is the one of weighing each part by
// a power of ten, which hosts already in the field rely on.
TEST(IsNewerVersion, SingleDigitPartsKeepThePositionalOrder) {
    // weighed folds the first n parts into one base-ten number, with 0 for missing parts. For
    // example, {3,4} with n=3 gives 340 and {3,4,5} gives 345, so 3.4.5 ranks above 3.4. This
    // order is exact only while every part is below 10.
    auto weighed = [](const std::vector<int>& parts, size_t n) {
        long total = 0;
        for (size_t i = 0; i < n; ++i) total = total * 10 + (i < parts.size() ? parts[i] : 0);
        return total;
    };
    // text joins the parts with dots, so {3,4,0} becomes "3.4.0".
    auto text = [](const std::vector<int>& parts) {
        std::string out;
        for (int p : parts) out += (out.empty() ? "" : ".") + std::to_string(p);
        return out;
    };
    std::vector<std::vector<int>> versions;
    // The steps give a in {0,3,6,9}, b in {0,4,8} and c in {0,5}. That makes 12 two-part and 24
    // three-part versions, all with single-digit parts, compared in all 1296 ordered pairs.
    for (int a = 0; a < 10; a += 3)
        for (int b = 0; b < 10; b += 4) {
            versions.push_back({a, b});
            for (int c = 0; c < 10; c += 5) versions.push_back({a, b, c});
        }
    for (const auto& x : versions)
        for (const auto& y : versions) {
            // Both sides are weighed over the longer part count. "3.4" and "3.4.0" both weigh 340
            // at n=3, so the expected result is false, which matches padding with "0".
            size_t n = std::max(x.size(), y.size());
            std::string tx = text(x), ty = text(y);
            EXPECT_EQ(casswin::IsNewerVersion(tx.c_str(), ty.c_str()),
                      tx != ty && weighed(y, n) > weighed(x, n))
                << tx << " -> " << ty;
        }
}

class CheckVersionTest : public UpdaterTest {
protected:
    // Each text output of CheckVersion gets its own buffer, preset to "untouched", and both flags
    // start at -1. A test can then tell which outputs a call wrote.
    struct Out {
        char version[50], source[2048], md5[100], description[4096], sha1[100], releaseTime[100];
        int force = -1, autoDownload = -1;
        Out() {
            for (char* b : {version, source, md5, description, sha1, releaseTime}) strcpy(b, "untouched");
        }
    };
    // Passes each buffer's full size taken from sizeof, with "1.0" as the current version unless a
    // caller gives another.
    int Check(const std::string& url, Out& o, const char* current = "1.0") {
        return CheckVersion(url.c_str(), current, o.version, sizeof o.version, o.source, sizeof o.source,
                            o.md5, sizeof o.md5, o.description, sizeof o.description, o.sha1, sizeof o.sha1,
                            o.releaseTime, sizeof o.releaseTime, &o.force, &o.autoDownload);
    }
};

TEST_F(CheckVersionTest, EachFailingStepLeavesItsStatusAndTheBuffers) {
    // Builds a code-0 reply whose data object is ReplyData's JSON after change edits it. Each case
    // therefore differs from a valid reply in one spot only.
    auto data = [](std::function<void(ReplyData&)> change) {
        ReplyData d;
        change(d);
        return "{\"code\":0,\"data\":" + d.Json() + "}";
    };
    const std::string full = data([](ReplyData&) {});
    struct Case {
        const char* name;
        std::string plain;  // empty: the file is written as is from `raw`
        std::string raw;
        const char* status;
    } cases[] = {
        {"empty", "", "", "[CheckVersion] Empty response from server"},
        {"wrapped", full, "", "[CheckVersion] Decrypt data error"},  // decoding stops at the line break
        {"notjson", "this is not json", "", "[CheckVersion] Can not parse response"},
        {"array", "[1,2]", "", "[CheckVersion] Response format error"},
        {"nodata", "{\"code\":0}", "", "[CheckVersion] Response format error"},
        {"nocode", "{\"data\":{}}", "", "[CheckVersion] Response format error"},
        {"datastring", "{\"code\":0,\"data\":\"x\"}", "", "[CheckVersion] response element error"},
        {"nosha1", data([](ReplyData& d) { d.omit = "SHA1"; }), "", "[CheckVersion] response element error"},
        {"nodesc", data([](ReplyData& d) { d.omit = "description"; }), "",
         "[CheckVersion] response element error"},
        {"updir", data([](ReplyData& d) { d.version = "../x"; }), "",
         "[CheckVersion] response element error"},
        {"slash", data([](ReplyData& d) { d.version = "a/b"; }), "", "[CheckVersion] response element error"},
        {"dotdot", data([](ReplyData& d) { d.version = ".."; }), "", "[CheckVersion] response element error"},
        {"long", data([](ReplyData& d) { d.version = std::string(50, '9'); }), "",
         "[CheckVersion] response element error"},
        {"ctltime", data([](ReplyData& d) { d.releasetime = "2026\\r\\nFU=1"; }), "",
         "[CheckVersion] response element error"},
        {"ctlmd5", data([](ReplyData& d) { d.filemd5 = "ab\\u0001"; }), "",
         "[CheckVersion] response element error"},
        {"filesrc", data([](ReplyData& d) {
             d.sources = {{"source0", "file:///etc/passwd"}};
         }),
         "", "[CheckVersion] response element error"},
        {"count0", data([](ReplyData& d) { d.sourcecount = "0"; }), "",
         "[CheckVersion] Have not any download source"},
        {"nosrc", data([](ReplyData& d) { d.sources.clear(); }), "",
         "[CheckVersion] Have not any download source"},
        {"older", data([](ReplyData& d) { d.version = "1.0"; }), "", "[CheckVersion] Need not update"},
    };
    for (const Case& c : cases) {
        // Only the "wrapped" case passes true as ServeReply's third argument, and its row expects
        // a decrypt error.
        if (std::string(c.name) == "wrapped")
            ServeReply(c.name, c.plain, true);
        else if (!c.plain.empty())
            ServeReply(c.name, c.plain);
        else
            WriteFile(docroot_ + "/" + c.name, c.raw);
        // Each case gets a fresh Out, so a buffer written by an earlier case cannot hide a write
        // by this one.
        Out o;
        // Every failing step returns 0 and must leave version, description and force as preset.
        // Only the status text tells the steps apart.
        EXPECT_EQ(Check(Url("/files/") + c.name, o), 0) << c.name;
        EXPECT_EQ(Status(), c.status) << c.name;
        EXPECT_STREQ(o.version, "untouched") << c.name;
        EXPECT_STREQ(o.description, "untouched") << c.name;
        EXPECT_EQ(o.force, -1) << c.name;
    }

    Out o;
    // A null URL is refused before any request, and null flag pointers are accepted.
    EXPECT_EQ(CheckVersion(nullptr, "1.0", o.version, 50, o.source, 2048, o.md5, 100, o.description, 4096,
                           o.sha1, 100, o.releaseTime, 100, nullptr, nullptr),
              0);
    EXPECT_EQ(Status(), "[CheckVersion] Version url or current version is empty.");
    // The same o is reused from here on, so the check below covers every call since it was built.
    EXPECT_EQ(Check(Url("/missing"), o), 0);
    EXPECT_EQ(Status(), "[CheckVersion] Server reply a error: 404");
    // Redirects and requests stay on https.
    EXPECT_EQ(Check(Url("/goto?file:///etc/hostname"), o), 0);
    EXPECT_EQ(Status(), "[CheckVersion] Can not request version from server");
    EXPECT_EQ(Check("file:///etc/hostname", o), 0);
    EXPECT_EQ(Status(), "[CheckVersion] Version url is not https");
    // Key material of the wrong length cannot decrypt anything.
    ServeReply("good", full);
    // The short prefix is set back right after this call, so the later checks in this test do not
    // run with it.
    CDeployment::GetInstance().Set("update_key_prefix", "short");
    EXPECT_EQ(Check(Url("/files/good"), o), 0);
    EXPECT_EQ(Status(), "[CheckVersion] Decrypt data error");
    CDeployment::GetInstance().Set("update_key_prefix", "Lk7mQ2");
    // o has gone through every call since it was built, so "untouched" here shows that none of
    // them wrote the version.
    EXPECT_STREQ(o.version, "untouched");
}

TEST_F(CheckVersionTest, TlsIsVerifiedAgainstTheDeploymentsCaOnly) {
    ServeData("reply", ReplyData{});
    // With an empty CA bundle the request fails even though the server is running. Pointing the
    // bundle at dir_'s ca.pem makes the same URL succeed, so the certificate is accepted only
    // through the deployment's CA.
    CDeployment::GetInstance().Set(deployment::kCaBundle, "");
    Out o;
    EXPECT_EQ(Check(Url("/files/reply"), o), 0);
    EXPECT_EQ(Status(), "[CheckVersion] Can not request version from server");
    CDeployment::GetInstance().Set(deployment::kCaBundle, dir_ + "/ca.pem");
    EXPECT_EQ(Check(Url("/files/reply"), o), 1);
    EXPECT_EQ(Status(), "[CheckVersion] Need update");
}

// The reply names the installer and its digests, so only a verified TLS
// peer may give it: a plain URL is refused before any request, and a
// redirect may not leave https either.
TEST_F(CheckVersionTest, TheReplyComesOnlyOverVerifiedHttps) {
    ServeData("reply", ReplyData{});
    const std::string plainPath = HttpUrl("/files/reply").substr(7);  // 127.0.0.1:port/files/reply
    struct Case {
        std::string url;
        const char* status;
    } cases[] = {
        {HttpUrl("/files/reply"), "[CheckVersion] Version url is not https"},
        {"HTTP://" + plainPath, "[CheckVersion] Version url is not https"},
        {plainPath, "[CheckVersion] Version url is not https"},  // a client would guess http
        {Url("/goto?") + HttpUrl("/files/reply"), "[CheckVersion] Can not request version from server"},
    };
    for (const Case& c : cases) {
        Out o;
        EXPECT_EQ(Check(c.url, o), 0) << c.url;
        EXPECT_EQ(Status(), c.status) << c.url;
        EXPECT_STREQ(o.version, "untouched") << c.url;
        // For every case, the reply's path must be missing from RequestLog. That shows each
        // refusal, the redirect included, came before the reply was ever requested.
        EXPECT_EQ(RequestLog().find("/files/reply"), std::string::npos) << c.url << " was asked";
    }

    // DoUpdate passes the refusal on and records nothing.
    EXPECT_EQ(DoUpdate(HttpUrl("/files/reply").c_str(), "1.0", nullptr, 0), 0);
    EXPECT_EQ(Status(), "[CheckVersion] Version url is not https");
    EXPECT_FALSE(Exists(UpdatePath("config.ini")));
    EXPECT_EQ(RequestLog().find("/files/reply"), std::string::npos);

    Out o;
    EXPECT_EQ(Check(Url("/files/reply"), o), 1) << Status();
    EXPECT_EQ(Check("HTTPS://" + Url("/files/reply").substr(8), o), 1) << Status();
    EXPECT_STREQ(o.version, "2.0");
}

TEST_F(CheckVersionTest, SourcesFlagsAndBufferCuts) {
    ReplyData d;
    d.sourcecount = "3";  // only index 0 exists
    d.sources = {{"source0", "https://a.example/x"}, {"source2", "https://c.example/x"}};
    d.force_update = "2";  // only exactly 1 sets a flag
    d.casswin = "\"1\"";   // a number sent as text
    d.filemd5 = "0123456789ABCDEF0123456789abcdef";
    d.description = "\\u00e9\\u00e9\\u00e9";  // three two-byte characters
    ServeData("reply", d);
    // The buffers are kept small on purpose. md5 holds 9 characters plus the terminator,
    // description holds 5 bytes, and sha1 has room only for the terminator, so each result shows
    // where CheckVersion cuts text.
    char version[50], source[100], md5[10], description[6], sha1[1], releaseTime[100];
    int force = -1, autoDownload = -1;
    ASSERT_EQ(CheckVersion(Url("/files/reply").c_str(), "1.0", version, 50, source, 100, md5, 10, description,
                           6, sha1, 1, releaseTime, 100, &force, &autoDownload),
              1)
        << Status();
    EXPECT_STREQ(version, "2.0");
    EXPECT_STREQ(source, "https://a.example/x");
    // The 32-digit digest is cut to its first 9 characters.
    EXPECT_STREQ(md5, "012345678");
    EXPECT_STREQ(description, "\xc3\xa9\xc3\xa9");  // 5 bytes allowed: cut before the third
    EXPECT_STREQ(sha1, "");
    EXPECT_STREQ(releaseTime, "2026-12-01");
    // force stays 0 because force_update is "2", not 1. autoDownload is 1 because the text "1" is
    // read as the number 1.
    EXPECT_EQ(force, 0);
    EXPECT_EQ(autoDownload, 1);

    // With sourcecount 1 the second source is never chosen.
    ReplyData one;
    one.sources = {{"source0", "https://a.example/0"}, {"source1", "https://a.example/1"}};
    ServeData("one", one);
    // The call is repeated so that a choice varying between calls would show up. Every result must
    // still be source0, since sourcecount 1 leaves no other index.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(CheckVersion(Url("/files/one").c_str(), "1.0", version, 50, source, 100, md5, 10,
                               description, 6, sha1, 1, releaseTime, 100, nullptr, nullptr),
                  1);
        EXPECT_STREQ(source, "https://a.example/0");
    }
}

}  // namespace
}  // namespace updater_test
