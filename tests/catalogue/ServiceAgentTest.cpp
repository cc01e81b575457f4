/*
 * Tests the two service agents against a local fixture server. CAgentQelAPI posts an email and
 * password and turns the reply's numbered node map into nodes in CNodeMgr. CAgentDownloadProxy
 * posts a named command and carries a token between calls. The suite starts the fixture server
 * once, and each test loads a deployment that points the API at the server's plain HTTP address,
 * then destroys the node manager and both agent singletons so no nodes, account or token cross
 * tests. Replies are planted as files named by method, path and account, and TakeRequests reads
 * back what the server received, so tests check both the parsing and the exact request bodies
 * sent.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "catalogue/AgentDownloadProxy.h"
#include "catalogue/AgentQelAPI.h"
#include "catalogue/NodeMgr.h"
#include "tests/support/OpenWatch.h"

namespace {

// The UTF-8 byte order mark; login replies start with it because a reply that begins straight with
// a brace loses its first three bytes (see the "brace first" case).
const char kBom[] = "\xEF\xBB\xBF";
// Reply file prefixes: the login form keys its reply by email under "-/", the command form by
// command name and then email.
const std::string kLoginPath = "POST/api/win-client.php/-/";
const std::string kCommandPath = "POST/api/win-client.php/";

// A fresh node manager and fresh agents for every test, the fixture
// server once for all of them.
class ServiceAgentTest : public ::testing::Test {
protected:
    // A failed start aborts the whole suite, since every test needs the server.
    static void SetUpTestSuite() { ASSERT_TRUE(fixture_.Start()) << "service fixture did not start"; }
    static void TearDownTestSuite() {
        fixture_.Stop();
        // Reloads the deployment from a path that does not exist, after Stop has removed the
        // fixture's folder together with its deployment.ini.
        CDeployment::GetInstance().LoadFile("/nonexistent/deployment.ini");
    }
    void SetUp() override {
        // Each test starts on plain HTTP with no CA bundle; tests that need TLS load another
        // deployment and rebuild the agent.
        fixture_.UseDeployment(fixture_.Http(), "");
        // Destroying the singletons makes the next GetInstance build fresh ones that read the
        // deployment just loaded.
        CNodeMgr::DestroyInstance();
        CAgentQelAPI::DestroyInstance();
        CAgentDownloadProxy::DestroyInstance();
        // Drains requests.log so that request counts in the test start at zero.
        fixture_.TakeRequests();
    }
    void TearDown() override {
        CNodeMgr::DestroyInstance();
        CAgentQelAPI::DestroyInstance();
        CAgentDownloadProxy::DestroyInstance();
    }
    // Only sets the account; nothing is sent until GetProxyList.
    static CAgentQelAPI* Login(const std::wstring& user, const std::wstring& pass = L"pw") {
        CAgentQelAPI* agent = CAgentQelAPI::GetInstance();
        agent->SetAccount(user, pass);
        return agent;
    }
    static std::vector<CNodeInfo*> Nodes() { return CNodeMgr::GetInstance()->GetNodeList(); }

    // Static so one server process serves the whole suite.
    static ServiceFixture fixture_;
};
ServiceFixture ServiceAgentTest::fixture_;

TEST_F(ServiceAgentTest, LoginAddsTheListedServersWithTheAccountPortAndPassword) {
    // "node_number" 3, but only "1" and "3" are there; "0" and "4" are never read.
    fixture_.Reply(kLoginPath + "a@example.org",
                   std::string(kBom) + R"({"ret":"ok","port":"8388","sspass":"s3cret","node_number":3,"node":{
        "0":{"node_server":"zero.example","node_method":"aes-256-cfb"},
        "1":{"node_name":" First ","node_server":" one.example ","node_method":"chacha20-ietf-poly1305"},
        "2":{"node_name":"Second","node_server":"two.example","node_method":"bogus-cipher"},
        "3":{"node_name":"Third","node_server":"three.example","node_method":"none",
             "protocol":"auth_sha1_v4_compatible","obfs":"http_simple_compatible","obfsparam":"cdn.example",
             "protoparam":"7:key"},
        "4":{"node_server":"four.example","node_method":"aes-256-cfb"}}})");
    CAgentQelAPI* agent = Login(L"a@example.org");
    ASSERT_TRUE(agent->GetProxyList()) << agent->GetLastErrorText();

    // Two nodes: "0" and "4" lie outside 1 to node_number, and "2" is dropped for its unknown
    // cipher. Names and servers are trimmed, protocol and obfs default to "origin" and "plain",
    // and a "_compatible" suffix is cut off.
    std::vector<CNodeInfo*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->host, "one.example");
    EXPECT_EQ(nodes[0]->remarks, "First");
    EXPECT_EQ(nodes[0]->method, "chacha20-ietf-poly1305");
    EXPECT_EQ(nodes[0]->protocol, "origin");
    EXPECT_EQ(nodes[0]->obfs, "plain");
    EXPECT_EQ(nodes[1]->host, "three.example");
    EXPECT_EQ(nodes[1]->method, "none");  // by name; "bogus-cipher" refused its node
    EXPECT_EQ(nodes[1]->protocol, "auth_sha1_v4");
    EXPECT_EQ(nodes[1]->obfs, "http_simple");
    EXPECT_EQ(nodes[1]->obfsParam, "cdn.example");
    EXPECT_EQ(nodes[1]->protocolParam, "7:key");
    // Port and password come from the account-level "port" and "sspass", not from the node
    // members.
    for (CNodeInfo* n : nodes) {
        EXPECT_EQ(n->type, 6);
        EXPECT_EQ(n->port, 8388);
        EXPECT_EQ(n->password, "s3cret");
        EXPECT_EQ(n->source, 2);
        EXPECT_EQ(n->countryIndex, -1);
    }
    EXPECT_EQ(agent->productInfo[CAgentQelAPI::kServerPort], "8388");
    // Three entries, one per member read from 1 to 3, so the refused "2" is counted too.
    EXPECT_EQ(agent->entries.size(), 3u);
    std::vector<std::string> requests = fixture_.TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The body is form-encoded, so the "@" arrives as %40.
    EXPECT_EQ(requests[0], "POST /api/win-client.php email=a%40example.org&passwd=pw");
}

TEST_F(ServiceAgentTest, LoginReplyEnvelopes) {
    struct Case {
        const char* what;
        std::string reply;
        bool result;
        const char* error;
        size_t nodes;
    } cases[] = {
        {"brace first loses three bytes", R"({"ret":"ok","node_number":1,"node":{}})", false,
         R"(Can not parse resp: et":"ok","node_number":1,"node":{}})", 0},
        {"ret is case-sensitive", std::string(kBom) + R"({"ret":"OK"})", false, "OK", 0},
        {"no ret", std::string(kBom) + R"({"node_number":1})", false, "Resp data error.", 0},
        {"not an object", std::string(kBom) + R"([1,2])", false, "Resp data error.", 0},
        {"shorter than three bytes", "{}", false, "Can not parse resp: ", 0},
        {"no node_number", std::string(kBom) + R"({"ret":"ok","node":{}})", false, "", 0},
        {"node not an object", std::string(kBom) + R"({"ret":"ok","node_number":1,"node":[1]})", true, "", 0},
        {"numeric port adds nothing",
         std::string(kBom) + R"({"ret":"ok","port":8388,"sspass":"p","node_number":"1",
             "node":{"1":{"node_server":"h","node_method":"rc4-md5"}}})",
         true, "", 0},
        {"huge node_number walks the members present",
         std::string(kBom) + R"({"ret":"ok","port":"443","sspass":"p","node_number":2147483647,
             "node":{"2":{"node_server":"h2","node_method":"rc4-md5"},"10":{"node_server":"h10","node_method":"rc4-md5"},
                     "010":{"node_server":"padded","node_method":"rc4-md5"}}})",
         true, "", 2},
    };
    // Each case calls SetUp again, which destroys the singletons and drains requests; TearDown is
    // not run between cases, so the last case's nodes remain for the checks below.
    for (const Case& c : cases) {
        SetUp();
        fixture_.Reply(kLoginPath + "b@example.org", c.reply);
        CAgentQelAPI* agent = Login(L"b@example.org");
        EXPECT_EQ(agent->GetProxyList(), c.result) << c.what;
        EXPECT_EQ(agent->lastError, c.error) << c.what;
        EXPECT_EQ(Nodes().size(), c.nodes) << c.what;
    }
    // Numeric order, not the byte order of the names.
    EXPECT_EQ(Nodes()[0]->host, "h2");
    // The "2" and "10" members are taken in numeric order although "10" sorts first by bytes, and
    // the zero-padded "010" matches no number walked.
    EXPECT_EQ(Nodes()[1]->host, "h10");
}

// Each port is zero, negative, above 65535 or not a number; 4294968376 is 2^32 + 1080, so it would
// read as 1080 if cut to 32 bits. The login still succeeds, and only the server is skipped.
TEST_F(ServiceAgentTest, PortsOutsideTheRangeSkipTheServer) {
    for (const char* port : {"0", "-1", "65536", "70000", "4294968376", "99999999999999999999", "x"}) {
        SetUp();
        fixture_.Reply(
            kLoginPath + "c@example.org",
            std::string(kBom) + R"({"ret":"ok","port":")" + port +
                R"(","sspass":"p","node_number":1,"node":{"1":{"node_server":"h","node_method":"rc4"}}})");
        EXPECT_TRUE(Login(L"c@example.org")->GetProxyList()) << port;
        EXPECT_EQ(Nodes().size(), 0u) << port;
    }
}

TEST_F(ServiceAgentTest, StatusIsNotRetriedTransfersAreTriedFourTimes) {
    // A reply with status 503 is sent once and not retried.
    fixture_.Reply(kLoginPath + "d@example.org", "busy", 503);
    CAgentQelAPI* agent = Login(L"d@example.org");
    EXPECT_FALSE(agent->GetProxyList());
    EXPECT_EQ(agent->GetLastErrorText(), "Login retrun: 503");
    EXPECT_EQ(fixture_.TakeRequests().size(), 1u);

    // A reply that is not the envelope, then a server that accepts and
    // closes: the transport failure reports its own cause.
    fixture_.Reply(kLoginPath + "d@example.org", std::string(kBom) + "[]");
    // A parsed reply that is not the expected object reports "Resp data error.".
    EXPECT_FALSE(agent->GetProxyList());
    EXPECT_EQ(agent->GetLastErrorText(), "Resp data error.");
    fixture_.TakeRequests();
    // The ".close" marker makes the server accept and then close, a transfer failure that is tried
    // four times in all.
    fixture_.Marker(kLoginPath + "d@example.org", ".close");
    EXPECT_FALSE(agent->GetProxyList());
    EXPECT_EQ(fixture_.TakeRequests().size(), 4u);
    std::string error = agent->GetLastErrorText();
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "Resp data error.");
    // Reading the text leaves lastError as it was.
    EXPECT_EQ(agent->lastError, error);  // kept once read
}

TEST_F(ServiceAgentTest, ReplyAboveOneMebibyteFailsAsATransfer) {
    // The padding alone is 1048576 bytes, so the body exceeds one mebibyte and counts as a failed
    // transfer, retried like one.
    fixture_.Reply(kLoginPath + "e@example.org",
                   std::string(kBom) + R"({"ret":"ok","pad":")" + std::string(1024 * 1024, 'x') + "\"}");
    EXPECT_FALSE(Login(L"e@example.org")->GetProxyList());
    EXPECT_EQ(fixture_.TakeRequests().size(), 4u);
}

TEST_F(ServiceAgentTest, FormValuesArriveEncoded) {
    fixture_.Reply(kLoginPath + "me+you&x@example.org",
                   std::string(kBom) + R"({"ret":"ok","node_number":0,"node":{}})");
    // Covers "+", "&", "@", "=", a space and a non-ASCII letter; the space arrives as %20 rather
    // than "+", and the letter as its UTF-8 bytes C3 A4.
    CAgentQelAPI* agent = Login(L"me+you&x@example.org", L"p&ss+w=rd \u00e4");
    EXPECT_TRUE(agent->GetProxyList()) << agent->GetLastErrorText();
    std::vector<std::string> requests = fixture_.TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "POST /api/win-client.php email=me%2Byou%26x%40example.org&passwd=p%26ss%2Bw%3Drd%20%C3%A4");
}

TEST_F(ServiceAgentTest, HttpsNeedsTheCaBundle) {
    fixture_.Reply(kLoginPath + "f@example.org",
                   std::string(kBom) + R"({"ret":"ok","port":"1","sspass":"p","node_number":1,
                       "node":{"1":{"node_server":"h","node_method":"rc4"}}})");
    fixture_.UseDeployment(fixture_.Https(), "");
    CAgentQelAPI::DestroyInstance();  // the client reads the CA when it is built
    // With no CA bundle, the fixture's certificate from the run's own CA is not accepted, so no
    // request reaches the log.
    EXPECT_FALSE(Login(L"f@example.org")->GetProxyList());
    EXPECT_TRUE(fixture_.TakeRequests().empty());

    // The run's CA file makes the same log-in succeed.
    fixture_.UseDeployment(fixture_.Https(), fixture_.CaFile());
    CAgentQelAPI::DestroyInstance();
    CAgentQelAPI* agent = Login(L"f@example.org");
    EXPECT_TRUE(agent->GetProxyList()) << agent->GetLastErrorText();
    EXPECT_EQ(Nodes().size(), 1u);
}

// The CA vouches for the service that gets the account's password and
// names every node: from a folder of another user's, who could swap it at
// any moment, root never even opens it, says so, and the log-in fails on
// the system's CAs; from root's own folder it is taken.
TEST_F(ServiceAgentTest, TheCaFileIsTakenOnlyWhereNobodyElseCanSwapIt) {
    // Giving a folder to another user needs chown, hence root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    fixture_.Reply(kLoginPath + "ca@example.org",
                   std::string(kBom) + R"({"ret":"ok","port":"1","sspass":"p","node_number":1,
                       "node":{"1":{"node_server":"h","node_method":"rc4"}}})");
    const std::string theirs = fixture_.dir + "/theirs", theirCa = theirs + "/ca.pem";
    // The fixture folder is opened to 0755 so the other user's folder below it can be reached by
    // path.
    ASSERT_EQ(chmod(fixture_.dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    std::filesystem::copy_file(fixture_.CaFile(), theirCa);
    // 54321 only has to differ from root; the folder and the CA file both go to that user.
    ASSERT_EQ(chown(theirs.c_str(), 54321, 54321), 0);
    ASSERT_EQ(chown(theirCa.c_str(), 54321, 54321), 0);
    // Counts opens of the CA file made by this process, so the test can prove it was never opened.
    OpenWatch watch(theirCa);
    ASSERT_TRUE(watch.Usable());

    fixture_.UseDeployment(fixture_.Https(), theirCa);
    CAgentQelAPI::DestroyInstance();  // the client takes the CA when it is built
    // Captures stderr to check that exactly the one refusal line is printed.
    testing::internal::CaptureStderr();
    CAgentQelAPI* agent = Login(L"ca@example.org");
    EXPECT_FALSE(agent->GetProxyList());
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "ca_bundle " + theirCa +
                             " ignored: a folder or link on its way is not root's own or others may write it";
    EXPECT_EQ(said, line + "\n");
    // The same refusal text is carried into the agent's last error.
    EXPECT_NE(agent->GetLastErrorText().find(line), std::string::npos) << agent->GetLastErrorText();
    EXPECT_TRUE(fixture_.TakeRequests().empty());
    EXPECT_EQ(watch.OpensByThisProcess(), 0) << "the CA file in another user's folder was opened";

    // This CA file lies in a folder root created, so it is accepted.
    fixture_.UseDeployment(fixture_.Https(), fixture_.CaFile());
    CAgentQelAPI::DestroyInstance();
    agent = Login(L"ca@example.org");
    EXPECT_TRUE(agent->GetProxyList()) << agent->GetLastErrorText();
    EXPECT_EQ(Nodes().size(), 1u);
}

TEST_F(ServiceAgentTest, AbortEndsAnUnansweredLoginAndItsRemainingAttempts) {
    // The ".hang" marker makes the server never answer.
    fixture_.Marker(kLoginPath + "g@example.org", ".hang");
    CAgentQelAPI* agent = Login(L"g@example.org");
    // Aborts from another thread after 300 ms while GetProxyList is still blocked in its first
    // attempt.
    std::thread cancel([agent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        agent->Abort();
    });
    EXPECT_FALSE(agent->GetProxyList());
    cancel.join();
    // One attempt, ended by the abort rather than by its 30 s time-out.
    EXPECT_EQ(fixture_.TakeRequests().size(), 1u);
    // libcurl reports an abort raised from its callback.
    EXPECT_EQ(agent->http.GetLastResult(), CURLE_ABORTED_BY_CALLBACK);

    // Still in force: nothing more is sent until the abort is reset.
    EXPECT_FALSE(agent->GetProxyList());
    // The abort stays set, so the second call fails without sending.
    EXPECT_TRUE(fixture_.TakeRequests().empty());
    // Resetting the abort, removing the marker and planting a good reply lets the next call
    // succeed.
    agent->ResetAbort();
    fixture_.Unmark(kLoginPath + "g@example.org", ".hang");
    fixture_.Reply(kLoginPath + "g@example.org",
                   std::string(kBom) + R"({"ret":"ok","node_number":0,"node":{}})");
    EXPECT_TRUE(agent->GetProxyList());
}

TEST_F(ServiceAgentTest, AnotherAccountDropsTheEarlierPortAndPassword) {
    fixture_.Reply(kLoginPath + "h@example.org",
                   std::string(kBom) + R"({"ret":"ok","port":"8388","sspass":"old",
        "node_number":1,"node":{"1":{"node_server":"h","node_method":"rc4"}}})");
    CAgentQelAPI* agent = Login(L"h@example.org");
    ASSERT_TRUE(agent->GetProxyList());
    // The same user with a new password keeps the port and password from the last reply.
    agent->SetAccount(L"h@example.org", L"other password");  // same user: kept
    EXPECT_EQ(agent->productInfo[CAgentQelAPI::kSsPassword], "old");

    fixture_.Reply(kLoginPath + "i@example.org", std::string(kBom) + R"({"ret":"ok",
        "node_number":1,"node":{"1":{"node_server":"h","node_method":"rc4"}}})");
    // A different user clears the earlier port and password before any request.
    agent->SetAccount(L"i@example.org", L"pw");
    EXPECT_TRUE(agent->productInfo[CAgentQelAPI::kSsPassword].empty());
    EXPECT_TRUE(agent->productInfo[CAgentQelAPI::kServerPort].empty());
    ASSERT_TRUE(agent->GetProxyList());
    // The new reply has no port or sspass, so its node is skipped and the node list ends up empty.
    EXPECT_TRUE(Nodes().empty());  // the first account's node replaced, none with its password
}

// ---- the command form ------------------------------------------------------

TEST_F(ServiceAgentTest, CommandFormPreconditionsSendNothing) {
    CAgentDownloadProxy* agent = CAgentDownloadProxy::GetInstance();
    // No account is set yet, so Login refuses.
    EXPECT_FALSE(agent->Login());
    agent->SetAccount(L"j@example.org", L"");
    // An empty password also refuses.
    EXPECT_FALSE(agent->Login());
    agent->SetAccount(L"j@example.org", L"pw");
    // Not logged in, so all three calls refuse and nothing is sent.
    EXPECT_FALSE(agent->GetClientInfo());
    EXPECT_FALSE(agent->GetProduct());
    EXPECT_FALSE(agent->GetProxyList());
    EXPECT_TRUE(fixture_.TakeRequests().empty());
}

TEST_F(ServiceAgentTest, CommandFormTokenAndRequests) {
    CAgentDownloadProxy* agent = CAgentDownloadProxy::GetInstance();
    agent->SetAccount(L"k+1@example.org", L"p&w");
    // The reply file is named by the raw email; only the request body is encoded.
    fixture_.Reply(kCommandPath + "login/k+1@example.org", R"({"errcode":0,"token":4000000000})");
    ASSERT_TRUE(agent->Login()) << agent->GetLastErrorText();
    EXPECT_EQ(agent->loggedIn, 1);
    // 4000000000 is above INT32_MAX and is kept as an unsigned token.
    EXPECT_EQ(agent->token, 4000000000u);

    // getclientinfo replaces the token with 7, which later requests carry.
    fixture_.Reply(kCommandPath + "getclientinfo/k+1@example.org", R"({"errcode":0,"token":7})");
    ASSERT_TRUE(agent->GetClientInfo());
    EXPECT_EQ(agent->token, 7u);
    // Another status: the command-form requests of the node list and the
    // login say so, the others keep quiet.
    fixture_.Reply(kCommandPath + "getproduct/k+1@example.org", "no", 500);
    // A getproduct failure with another status leaves lastError empty.
    EXPECT_FALSE(agent->GetProduct());
    EXPECT_EQ(agent->lastError, "");
    fixture_.Reply(kCommandPath + "allproxylist/k+1@example.org", "no", 500);
    EXPECT_FALSE(agent->GetProxyList());
    // The node-list request records the status in lastError.
    EXPECT_EQ(agent->lastError, "Login retrun: 500");

    std::vector<std::string> requests = fixture_.TakeRequests();
    // Four requests; the getproduct one at index 2 is not checked here.
    ASSERT_EQ(requests.size(), 4u);
    // The command form sends "password" where the login form sends "passwd", and it adds the token
    // after login.
    EXPECT_EQ(
        requests[0],
        "POST /api/win-client.php command=login&acctoken=zeph&email=k%2B1%40example.org&password=p%26w");
    EXPECT_EQ(
        requests[1],
        "POST /api/win-client.php "
        "command=getclientinfo&acctoken=zeph&email=k%2B1%40example.org&password=p%26w&token=4000000000");
    EXPECT_EQ(requests[3],
              "POST /api/win-client.php "
              "command=allproxylist&acctoken=zeph&email=k%2B1%40example.org&password=p%26w&token=7");
}

TEST_F(ServiceAgentTest, CommandFormEnvelope) {
    CAgentDownloadProxy* agent = CAgentDownloadProxy::GetInstance();
    struct Case {
        const char* reply;
        bool result;
        const char* error;
    } cases[] = {
        {R"({"errcode":5})", false, "Error Code: 5"},
        {R"({"errcode":5,"errmsg":""})", false, "Error Code: 5"},
        {R"({"errcode":2,"errmsg":"Wrong password"})", false, "Wrong password"},
        {R"({"errcode":"0"})", true, ""},
        {R"({"errmsg":"x"})", false, "Resp data error."},
        {"", false, "Empty resp."},
        {"oops", false, "Can not parse resp: oops"},
    };
    for (const Case& c : cases) {
        // Cleared before each case so that a success can be seen to leave it empty.
        agent->lastError.clear();
        Json::Value root;
        // Traced cases: a missing errcode gives "Resp data error.", the string "0" counts as
        // success, and an empty errmsg falls back to "Error Code:" with the number.
        EXPECT_EQ(agent->ParseResponse(c.reply, root), c.result) << c.reply;
        EXPECT_EQ(agent->lastError, c.error) << c.reply;
    }
    // A good envelope without a token leaves the agent logged out.
    EXPECT_FALSE(agent->ParseToken(R"({"errcode":0})"));
    EXPECT_EQ(agent->loggedIn, 0);
}

TEST_F(ServiceAgentTest, CommandFormProducts) {
    CAgentDownloadProxy* agent = CAgentDownloadProxy::GetInstance();
    // In order, the first four options fill method, protocol, obfs and devices, as the checks
    // below show; the empty and unknown option names are ignored.
    const std::string options = R"("configoptions":{"configoption":[
        {"option":"加密方式","value":"aes-256-cfb"},{"option":"协议插件","value":"auth_sha1_v4_compatible"},
        {"option":"混淆插件","value":"tls1.2_ticket_auth_compatible"},{"option":"同时在线设备数:","value":"3"},
        {"option":"","value":"x"},{"option":"other","value":"y"}]})";
    EXPECT_TRUE(agent->ParseProduct(R"({"errcode":0,"product":[
        {"id":"1","name":"Basic","domain":"443","password":"pp",)" +
                                    options + R"(},
        {"id":"2","name":"No port",)" +
                                    options + R"(},
        {"id":"3","domain":"80"}, 7]})"));
    // Product "2" has no domain, "3" has only an id and a domain, and 7 is not an object, so one
    // product is kept.
    ASSERT_EQ(agent->products.size(), 1u);
    const CProductInfo& p = agent->products.front();
    EXPECT_EQ(p.id, "1");
    EXPECT_EQ(p.name, "Basic");
    // The port is read from the "domain" string.
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.password, "pp");
    EXPECT_EQ(p.method, "aes-256-cfb");
    EXPECT_EQ(p.protocol, "auth_sha1_v4");
    EXPECT_EQ(p.obfs, "tls1.2_ticket_auth");
    EXPECT_EQ(p.devices, "3");
    // Products only grow; a list without a usable product is false when none came before.
    EXPECT_TRUE(agent->ParseProduct(R"({"errcode":0,"product":[]})"));
    // A "product" that is an object, or no "product" at all, is false even with a product already
    // held.
    EXPECT_FALSE(agent->ParseProduct(R"({"errcode":0,"product":{}})"));
    EXPECT_FALSE(agent->ParseProduct(R"({"errcode":0})"));
}

TEST_F(ServiceAgentTest, CommandFormNodeLists) {
    CAgentDownloadProxy* agent = CAgentDownloadProxy::GetInstance();
    // Nested: every object of every inner array.
    EXPECT_TRUE(agent->ParseProxyList(R"({"errcode":0,"proxylist":[
        [{"name":"A","hostname":"a.example","port":8388,"password":"p","method":"aes-128-gcm",
          "product_name":"Gold","traffic_remaining":1e30},
         {"type":5,"name":"B","hostname":"b.example","port":"1080","password":"p","method":"none",
          "product_name":"","group_name":"Silver","traffic_remaining":-5}],
        [{"name":"C","hostname":"c.example","port":443,"password":"p","method":"rc4-md5",
          "protocol":"auth_chain_a_compatible","obfs":"","traffic_remaining":"123"},
         {"name":"wide port","hostname":"d.example","port":4294968376,"password":"p","method":"rc4"},
         {"name":"no password","hostname":"e.example","port":1,"method":"rc4"},
         {"name":"unknown cipher","hostname":"g.example","port":1,"password":"p","method":"chacha20-poly1305"}],
        7]})"));
    // Three nodes: the wide port (2^32 + 1080), the missing password and the unknown cipher each
    // refuse their object, and the bare 7 in the outer array is skipped.
    std::vector<CNodeInfo*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 3u);
    // Without a "type" member a node gets type 6; the given 5 is kept.
    EXPECT_EQ(nodes[0]->type, 6);
    // The group comes from product_name, or from group_name when product_name is empty.
    EXPECT_EQ(nodes[0]->group, "Gold");
    // 1e30 is clamped to INT64_MAX, "123" is read from a string, and -5 is kept as it is.
    EXPECT_EQ(nodes[0]->trafficRemaining, INT64_MAX);
    EXPECT_EQ(nodes[1]->type, 5);
    EXPECT_EQ(nodes[1]->port, 1080);
    EXPECT_EQ(nodes[1]->group, "Silver");
    EXPECT_EQ(nodes[1]->trafficRemaining, -5);
    // "_compatible" is cut from the protocol, and the empty obfs becomes "plain".
    EXPECT_EQ(nodes[2]->protocol, "auth_chain_a");
    EXPECT_EQ(nodes[2]->obfs, "plain");
    EXPECT_EQ(nodes[2]->trafficRemaining, 123);
    // Six entries, one per object in the inner arrays, refused ones included.
    EXPECT_EQ(agent->entries.size(), 6u);

    // Flat: no inner arrays, so no node, and still true.
    EXPECT_TRUE(agent->ParseProxyList(
        R"({"errcode":0,"proxylist":[{"name":"F","hostname":"f.example","port":1,"password":"p","method":"rc4"}]})"));
    EXPECT_EQ(Nodes().size(), 3u);
    // A proxylist that is an object and not an array is false.
    EXPECT_FALSE(agent->ParseProxyList(R"({"errcode":0,"proxylist":{}})"));
}

}  // namespace
