/*
 * Checks the country table's code lookup and its gettext-translated names, then the geolocation
 * lookups against replies served by one shared service fixture. The JSON lookups fill a code, a
 * name and a region; each case seeds them with "old", so a field the lookup did not write still
 * reads "old". The suite fixture points the deployment at the fixture's HTTP address once. Every
 * test then sets the reply for a request path with Reply before calling a lookup, so the cases run
 * in order against one server.
 */
#include <gtest/gtest.h>
#include <libintl.h>
#include "foundation/Translate.h"

#include <clocale>
#include <cstdlib>
#include <fstream>

#include "ServiceFixture.h"
#include "catalogue/CountryTable.h"
#include "catalogue/Geolocation.h"
#include "platform/process/ChildProcess.h"

namespace {

TEST(CountryTable, CodesAndCount) {
    // The table holds 41 countries, indexed 0 to 40, as the "CN" and "RO" cases show.
    EXPECT_EQ(GetCountryCount(), 41);
    struct Case {
        const char* code;
        int index;
    } cases[] = {
        {"US", 1},     {"CN\n", 0}, {"cn", -1}, {"C", -1},  {"", -1},
        {nullptr, -1}, {"XX", -1},  {"RO", 40}, {"ZA", 38}, {"USA", 1},
    };
    // Only the first two characters are compared, and the comparison is case-sensitive. "CN\n"
    // still finds index 0 and "USA" finds 1, while "cn", the single "C", the empty string and null
    // all give -1.
    for (const Case& c : cases)
        EXPECT_EQ(GetCountryIndexByCode(c.code), c.index) << (c.code ? c.code : "null");
}

TEST(CountryTable, NamesGoThroughTheCatalogue) {
    // Index 41 equals the count, so it is past the end; like -1, it falls back to the
    // unknown-country text.
    EXPECT_EQ(GetCountryName(38), "Africa");
    EXPECT_EQ(GetCountryName(41), "Unkown Country");
    EXPECT_EQ(GetCountryName(-1), "Unkown Country");

    // With a catalogue of the program's text domain the names are translated.
    char tmpl[] = "/tmp/lk-kelt-XXXXXX";
    // mkdtemp replaces the six X characters of tmpl in place, so the buffer must be a writable
    // array, not a literal.
    std::string dir = mkdtemp(tmpl);
    // A minimal catalogue with a UTF-8 header that translates two of the names the table returns.
    std::ofstream(dir + "/kelt.po") << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                       "msgid \"Africa\"\nmsgstr \"Afrika\"\n\n"
                                       "msgid \"Unkown Country\"\nmsgstr \"Unbekanntes Land\"\n";
    platform::RunProcess("/bin/mkdir", {"mkdir", "-p", dir + "/de/LC_MESSAGES"}, {}, nullptr, 10000);
    // msgfmt compiles the catalogue into <dir>/de/LC_MESSAGES/kelt.mo. bindtextdomain then looks
    // there for a file named after the domain, so the translations only take effect when
    // kTranslationDomain is "kelt".
    ASSERT_EQ(platform::RunProcess("/usr/bin/msgfmt",
                                   {"msgfmt", "-o", dir + "/de/LC_MESSAGES/kelt.mo", dir + "/kelt.po"}, {},
                                   nullptr, 10000),
              0);
    // LANGUAGE selects the "de" catalogue under the directory bound below.
    setenv("LANGUAGE", "de", 1);
    setlocale(LC_ALL, "C.UTF-8");
    bindtextdomain(kTranslationDomain, dir.c_str());
    EXPECT_EQ(GetCountryName(38), "Afrika");
    EXPECT_EQ(GetCountryName(41), "Unbekanntes Land");
    EXPECT_EQ(GetCountryName(-1), "Unbekanntes Land");
    // This name has no msgid in the catalogue, so gettext hands back the English text unchanged.
    EXPECT_EQ(GetCountryName(1), "United States of America");  // no translation: the English name
    // The locale and the environment are restored and the directory is removed, so later tests see
    // untranslated names.
    setlocale(LC_ALL, "C");
    unsetenv("LANGUAGE");
    platform::RunProcess("/bin/rm", {"rm", "-rf", dir}, {}, nullptr, 10000);
}

class GeolocationTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, and every test shares fixture_ and the deployment that points
    // at it.
    static void SetUpTestSuite() {
        ASSERT_TRUE(fixture_.Start()) << "service fixture did not start";
        // Sends the lookups' requests to the fixture's HTTP address.
        fixture_.UseDeployment(fixture_.Http(), "");
    }
    static void TearDownTestSuite() {
        fixture_.Stop();
        CDeployment::GetInstance().LoadFile("/nonexistent/deployment.ini");
    }
    static ServiceFixture fixture_;
};
ServiceFixture GeolocationTest::fixture_;

using JsonLookup = int (*)(std::string, std::string&, std::string&, std::string&);

TEST_F(GeolocationTest, EachServiceRules) {
    struct Case {
        const char* what;
        JsonLookup lookup;
        const char* file;  // reply file for 10.1.2.3
        const char* body;
        // The HTTP status the fixture answers with; the code 500 makes the lookup fail even when
        // the body is well formed.
        int status;
        int result;
        const char* code;
        const char* name;
        const char* region;
    } cases[] = {
        {"1: all three", QueryIpLocationService1, "GET/one/json/10.1.2.3",
         R"({"country_code":"JP","country_name":"Japan","region_name":"Tokyo"})", 200, 1, "JP", "Japan",
         "Tokyo"},
        {"1: no name leaves it", QueryIpLocationService1, "GET/one/json/10.1.2.3", R"({"country_code":"JP"})",
         200, 1, "JP", "old", "old"},
        {"1: no code", QueryIpLocationService1, "GET/one/json/10.1.2.3", R"({"country_name":"Japan"})", 200,
         0, "old", "old", "old"},
        {"1: status 500", QueryIpLocationService1, "GET/one/json/10.1.2.3", R"({"country_code":"JP"})", 500,
         0, "old", "old", "old"},
        {"1: not JSON", QueryIpLocationService1, "GET/one/json/10.1.2.3", "<html>", 200, 0, "old", "old",
         "old"},
        {"1: array root", QueryIpLocationService1, "GET/one/json/10.1.2.3", R"([{"country_code":"JP"}])", 200,
         0, "old", "old", "old"},
        {"1: empty body", QueryIpLocationService1, "GET/one/json/10.1.2.3", "", 200, 0, "old", "old", "old"},
        {"2: success", QueryIpLocationService2, "GET/two/json/10.1.2.3",
         R"({"status":"success","countryCode":"DE","country":"Germany","regionName":"Hesse"})", 200, 1, "DE",
         "Germany", "Hesse"},
        {"2: fail status", QueryIpLocationService2, "GET/two/json/10.1.2.3",
         R"({"status":"fail","countryCode":"DE"})", 200, 0, "old", "old", "old"},
        {"2: no status", QueryIpLocationService2, "GET/two/json/10.1.2.3", R"({"countryCode":"DE"})", 200, 0,
         "old", "old", "old"},
        {"3: code 0", QueryIpLocationService3, "GET/three/service/getIpInfo.php?ip=10.1.2.3",
         R"({"code":0,"data":{"country_id":"FR","country":"France","region":"Paris"}})", 200, 1, "FR",
         "France", "Paris"},
        {"3: code \"0\" as text", QueryIpLocationService3, "GET/three/service/getIpInfo.php?ip=10.1.2.3",
         R"({"code":"0","data":{"country_id":"FR"}})", 200, 1, "FR", "old", "old"},
        {"3: code 1", QueryIpLocationService3, "GET/three/service/getIpInfo.php?ip=10.1.2.3",
         R"({"code":1,"data":{"country_id":"FR"}})", 200, 0, "old", "old", "old"},
        {"3: data not an object", QueryIpLocationService3, "GET/three/service/getIpInfo.php?ip=10.1.2.3",
         R"({"code":0,"data":"FR"})", 200, 0, "old", "old", "old"},
        {"3: no country_id", QueryIpLocationService3, "GET/three/service/getIpInfo.php?ip=10.1.2.3",
         R"({"code":0,"data":{"country":"France"}})", 200, 0, "old", "old", "old"},
    };
    // Each case overwrites the single reply for its path, so the cases must run one after another.
    // Service 1 needs country_code and fills name and region only when they are present. Service 2
    // needs status "success". Service 3 needs code 0, as a number or as text, and a data object
    // holding country_id. Any refusal writes none of the three fields.
    for (const Case& c : cases) {
        fixture_.Reply(c.file, c.body, c.status);
        std::string code = "old", name = "old", region = "old";
        EXPECT_EQ(c.lookup("10.1.2.3", code, name, region), c.result) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_EQ(region, c.region) << c.what;
    }
}

TEST_F(GeolocationTest, PlainTextIsTakenWhole) {
    // The body keeps its trailing newline in code. The table lookup still gives 1, because it
    // reads only two characters.
    fixture_.Reply("GET/text/10.9.8.7/country", "US\n");
    std::string code;
    ASSERT_EQ(QueryIpCountryText("10.9.8.7", code), 1);
    EXPECT_EQ(code, "US\n");
    EXPECT_EQ(GetCountryIndexByCode(code.c_str()), 1);

    // An empty body counts as no answer: the lookup returns 0 and code keeps its seeded value.
    fixture_.Reply("GET/text/10.9.8.7/country", "", 200);
    code = "old";
    EXPECT_EQ(QueryIpCountryText("10.9.8.7", code), 0);
    EXPECT_EQ(code, "old");
}

TEST_F(GeolocationTest, OnlyADottedAddressIsAsked) {
    // Drains the requests left by earlier tests, so the check at the end sees only this test's
    // requests.
    fixture_.TakeRequests();
    std::string code = "old", name, region;
    // These are refused before any request is made: the empty string, a host name, an address with
    // a path or a query appended, three octets, and an IPv6 address.
    for (const char* ip : {"", "example.com", "10.1.2.3/../../x", "10.1.2.3?x=1", "1.2.3", "::1"}) {
        EXPECT_EQ(QueryIpCountryText(ip, code), 0) << ip;
        EXPECT_EQ(QueryIpLocationService1(ip, code, name, region), 0) << ip;
        EXPECT_EQ(QueryIpLocationService3(ip, code, name, region), 0) << ip;
    }
    // No request reached the fixture, and code was never written.
    EXPECT_TRUE(fixture_.TakeRequests().empty());
    EXPECT_EQ(code, "old");
}

TEST_F(GeolocationTest, ReplyAbove64KiBFails) {
    // About 70 KiB of padding sits inside otherwise valid JSON that carries a country code, so
    // only the reply's size can make the lookup fail.
    std::string big = R"({"country_code":"JP","pad":")" + std::string(70 * 1024, 'x') + "\"}";
    fixture_.Reply("GET/one/json/10.5.5.5", big);
    std::string code = "old", name, region;
    EXPECT_EQ(QueryIpLocationService1("10.5.5.5", code, name, region), 0);
    EXPECT_EQ(code, "old");
}

}  // namespace
