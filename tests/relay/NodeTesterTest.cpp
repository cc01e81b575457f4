// The node testers in a private network namespace, against ss-server,
// danted and microsocks as nodes, a local HTTP responder as the test sites
// and the what-is-my-IP service, and dnsmasq as the DNS server of the UDP
// test. Every target is a deployment value pointed at these fixtures.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/Deployment.h"
#include "node/NodeInfo.h"
#include "relay/testers/S45ClientTesting.h"
#include "relay/testers/SSRClientTesting.h"
#include "tests/support/HttpResponder.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/udpgw/PeerFixtures.h"

namespace {

// One call of a tester's callback: the text, converted to UTF-8, and the level it came with.
struct Line {
    std::string text;
    int level;
};

// Keeps every line a tester reports, in order; tests count lines by exact text or by prefix,
// always together with the level.
struct Recorder {
    std::vector<Line> lines;
    // Static so it fits the plain function pointer the testers take; user is the Recorder passed
    // beside it and is cast back here.
    static void Callback(void* user, const std::wstring& text, int level) {
        auto* self = static_cast<Recorder*>(user);
        self->lines.push_back({WideToUtf8String(std::wstring_view(text)), level});
    }
    int Count(const std::string& text, int level) const {
        int n = 0;
        // The bool adds as 0 or 1, so n counts the lines that match both text and level.
        for (auto& l : lines) n += l.text == text && l.level == level;
        return n;
    }
    int CountPrefix(const std::string& prefix, int level) const {
        int n = 0;
        // rfind with start 0 only tries position 0, so a result of 0 means the line begins with
        // prefix; "Latency : " thus matches whatever figure follows it.
        for (auto& l : lines) n += l.text.rfind(prefix, 0) == 0 && l.level == level;
        return n;
    }
    // Used as the failure message, so a failed expectation shows the whole log as "level text"
    // lines.
    std::string All() const {
        std::string s;
        for (auto& l : lines) s += std::to_string(l.level) + " " + l.text + "\n";
        return s;
    }
};

// A run of 46 slashes; the shadowsocks test expects it as the last line of a full, non-quiet test.
const std::string kSeparatorLine(46, '/');

class NodeTesters : public ::testing::Test {
protected:
    // The namespace comes first, since every fixture built afterwards must listen inside it. Sites
    // 1 and 2 point at loopback ports 1 and 2, where nothing listens, and sites 3 and 4 point at
    // the responder. All four UDP entries send the same name to dnsmasq.
    void SetUp() override {
        ASSERT_TRUE(EnterPrivateNetwork());
        // Built only now: it must listen inside the namespace.
        site = std::make_unique<HttpResponder>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // The name the UDP test looks up through the server given by node_test_udp_server_N.
        dns.name = "udp.lark.test";
        ASSERT_TRUE(dns.Start());  // listening once it returns
        dnsAddress = dns.address;
        auto& d = CDeployment::GetInstance();
        // Two dead sites first, then a live one: the tester must go on.
        d.Set("node_test_site_1", "http://127.0.0.1:1/");
        d.Set("node_test_site_2", "http://127.0.0.1:2/");
        d.Set("node_test_site_3", site->Url());
        d.Set("node_test_site_4", site->Url());
        for (int i = 1; i <= 4; ++i) {
            d.Set(("node_test_udp_name_" + std::to_string(i)).c_str(), "udp.lark.test");
            d.Set(("node_test_udp_server_" + std::to_string(i)).c_str(), dnsAddress);
        }
    }

    // Fails on any logged line that shows the password, the method, the port as a decimal or the
    // loopback address. The empty checks matter: find("") returns 0, so an empty password or
    // method would match every line.
    void ExpectNoSecrets(const Recorder& r, const CNodeInfo& node) {
        for (auto& l : r.lines) {
            if (!node.password.empty()) {
                EXPECT_EQ(l.text.find(node.password), std::string::npos) << l.text;
            }
            if (!node.method.empty()) {
                EXPECT_EQ(l.text.find(node.method), std::string::npos) << l.text;
            }
            EXPECT_EQ(l.text.find(std::to_string(node.port)), std::string::npos) << l.text;
            EXPECT_EQ(l.text.find("127.0.0.1"), std::string::npos) << l.text;
        }
    }

    // Copied from dns once it has started, so the deployment values and the tests share one
    // string.
    std::string dnsAddress;
    peers::Dnsmasq dns;
    // Held by pointer because it can only be built in SetUp, after the namespace is entered, not
    // when the fixture is constructed.
    std::unique_ptr<HttpResponder> site;
};

// Fills a type-6 node with the plain origin protocol and plain obfs. The spaces around the host
// test that the tester trims a copy and leaves the node as it was.
void SsNode(CNodeInfo& n, int port, const std::string& password) {
    n.type = 6;
    n.host = " 127.0.0.1 ";
    n.port = uint16_t(port);
    n.password = password;
    n.method = "aes-256-gcm";
    n.protocol = "origin";
    n.obfs = "plain";
}

TEST_F(NodeTesters, ShadowsocksPassesTcpAndUdp) {
    peers::SsServer ss;
    ASSERT_TRUE(ss.Start("tester-secret", "aes-256-gcm"));
    CNodeInfo node;
    SsNode(node, ss.port, "tester-secret");

    Recorder tcp;
    // The third argument 0 gives the verbose form with the summary lines, such as the masked
    // "Encryption:" line; 1 gives the quiet form that leaves them out.
    CSSRClientTesting tester(&Recorder::Callback, &tcp, 0);
    EXPECT_EQ(tester.Test(&node, 0), 1) << tcp.All();
    EXPECT_EQ(node.host, " 127.0.0.1 ");  // the tester trims its own copy only
    EXPECT_EQ(node.lastTestResult.load(), 1);
    EXPECT_EQ(tcp.lines.front().text, "Testing started.");
    // One aborted line at level 3 for each of the two dead sites, so the tester went on to site 3.
    EXPECT_EQ(tcp.CountPrefix("The connection was aborted by server.", 3), 2) << tcp.All();
    // 40 is the responder's whole reply: 17 bytes of status line, 19 of header line, 2 for the
    // blank line and 2 for "ok".
    EXPECT_EQ(tcp.Count("Got correct response (length: 40 bytes).", 2), 1) << tcp.All();
    EXPECT_EQ(tcp.Count("TCP transmission...Passed!", 2), 1);
    EXPECT_EQ(tcp.CountPrefix("Latency : ", 2), 1);
    EXPECT_EQ(tcp.Count("Encryption: *** / *** / ***", 1), 1);
    EXPECT_EQ(tcp.lines.back().text, kSeparatorLine);
    ExpectNoSecrets(tcp, node);

    Recorder udp;
    // A second argument of 1 runs the UDP relay test against dnsmasq instead of fetching the
    // sites.
    CSSRClientTesting udpTester(&Recorder::Callback, &udp, 1);
    EXPECT_EQ(udpTester.Test(&node, 1), 1) << udp.All();
    EXPECT_EQ(udp.Count("UDP relay...Passed!", 2), 1) << udp.All();
    EXPECT_EQ(udp.CountPrefix("Server IP", 1), 0) << "quiet: no summary";
}

TEST_F(NodeTesters, ShadowsocksWrongPassword) {
    peers::SsServer ss;
    ASSERT_TRUE(ss.Start("tester-secret", "aes-256-gcm"));
    CNodeInfo node;
    SsNode(node, ss.port, "not-the-secret");
    // One live site is enough: an empty entry ends the list (and each dead
    // try waits out the reply time).
    CDeployment::GetInstance().Set("node_test_site_1", site->Url());
    // With site 2 empty, only site 1 is tried, so the failure comes from the wrong key and not
    // from the dead ports.
    CDeployment::GetInstance().Set("node_test_site_2", "");
    Recorder r;
    CSSRClientTesting tester(&Recorder::Callback, &r, 1);
    // A failed test returns 0 and also stores 0 in lastTestResult.
    EXPECT_EQ(tester.Test(&node, 0), 0);
    EXPECT_EQ(r.Count("TCP transmission...UnPassed!", 3), 1) << r.All();
    EXPECT_EQ(node.lastTestResult.load(), 0);

    Recorder u;
    CSSRClientTesting udpTester(&Recorder::Callback, &u, 1);
    EXPECT_EQ(udpTester.Test(&node, 1), 0);
    EXPECT_EQ(u.Count("UDP relay...Unpassed!", 3), 1) << u.All();
}

// Each case breaks one field of an otherwise valid node. The tester must reject it after "Testing
// started." with a single level-3 line, without connecting to port 9.
TEST_F(NodeTesters, ShadowsocksNodesRefusedBeforeAnyTraffic) {
    struct Case {
        const char* what;
        std::function<void(CNodeInfo&)> change;
        std::string line;
    };
    const Case cases[] = {
        {"empty password", [](CNodeInfo& n) { n.password.clear(); }, "Shadowsocks server node invalid."},
        {"port 0", [](CNodeInfo& n) { n.port = 0; }, "Shadowsocks server node invalid."},
        {"unknown method", [](CNodeInfo& n) { n.method = "rot13-cfb"; },
         "Unsupported encryption: rot13-cfb."},
        {"unknown protocol", [](CNodeInfo& n) { n.protocol = "auth_none"; },
         "Unsupported protocol: auth_none."},
        {"unknown obfs", [](CNodeInfo& n) { n.obfs = "tls9"; }, "Unsupported obfs: tls9."},
    };
    for (const auto& c : cases) {
        CNodeInfo node;
        SsNode(node, 9, "pw");
        c.change(node);
        Recorder r;
        CSSRClientTesting tester(&Recorder::Callback, &r, 0);
        EXPECT_EQ(tester.Test(&node, 0), 0) << c.what;
        // ASSERT rather than EXPECT, so that lines[1] below is only read when it exists.
        ASSERT_EQ(r.lines.size(), 2u) << c.what << "\n" << r.All();
        EXPECT_EQ(r.lines[0].text, "Testing started.");
        EXPECT_EQ(r.lines[1].text, c.line) << c.what;
        EXPECT_EQ(r.lines[1].level, 3);
        // -1 is the value a fresh node holds, so a rejected node keeps its earlier result.
        EXPECT_EQ(node.lastTestResult.load(), -1) << "untouched";
    }
}

// danted here needs no credentials, so the node carries only type, host and port.
TEST_F(NodeTesters, SocksPassesTcpAndUdpThroughDanted) {
    peers::Danted dante;
    ASSERT_TRUE(dante.Start());
    CNodeInfo node;
    node.type = 5;
    node.host = "127.0.0.1";
    node.port = uint16_t(dante.port);

    Recorder tcp;
    CS45ClientTesting tester(&Recorder::Callback, &tcp, 0);
    EXPECT_EQ(tester.Test(&node, 0), 1) << tcp.All();
    EXPECT_EQ(tcp.Count("TCP Testing started.", 1), 1);
    EXPECT_EQ(tcp.Count("TCP transmission...Passed!", 2), 1) << tcp.All();
    EXPECT_EQ(tcp.CountPrefix("Latency : ", 2), 1);
    EXPECT_EQ(tcp.Count("Type: SOCKS 5", 1) + tcp.CountPrefix("Type: ", 1), 2) << tcp.All();
    ExpectNoSecrets(tcp, node);

    Recorder udp;
    CS45ClientTesting udpTester(&Recorder::Callback, &udp, 1);
    EXPECT_EQ(udpTester.Test(&node, 1), 1) << udp.All();
    EXPECT_EQ(udp.Count("Udp tunnel has been built", 2), 1);
    EXPECT_EQ(udp.Count("UDP relay...Passed!", 2), 1) << udp.All();
}

// microsocks only accepts tester/right, so the node with the wrong password must fail both the TCP
// and the UDP test.
TEST_F(NodeTesters, SocksWrongPasswordAndWhatIsMyIp) {
    int port = 0;
    peers::Child socks;
    // StartOnFreePort sets port and starts the child that the lambda builds for it.
    ASSERT_TRUE(peers::StartOnFreePort(port, socks, [](int p) {
        return peers::Child({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p), "-u",
                             "tester", "-P", "right"});
    }));
    CNodeInfo node;
    node.type = 5;
    node.host = "127.0.0.1";
    node.port = uint16_t(port);
    node.user = "tester";
    node.password = "wrong";

    Recorder r;
    CS45ClientTesting tester(&Recorder::Callback, &r, 1);
    EXPECT_EQ(tester.Test(&node, 0), 0);
    EXPECT_EQ(r.Count("TCP transmission...UnPassed!", 3), 1) << r.All();
    Recorder u;
    CS45ClientTesting udpTester(&Recorder::Callback, &u, 1);
    EXPECT_EQ(udpTester.Test(&node, 1), 0);
    EXPECT_EQ(u.Count("Can not connect to proxy.", 3), 1) << u.All();
    EXPECT_EQ(u.Count("UDP relay...Unpassed!", 3), 1);

    // With the right password, TestUrl fetches the responder through the proxy and returns the
    // body as the address. Content-Length 11 matches the 11 characters of 10.20.30.40.
    node.password = "right";
    HttpResponder ipService("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n10.20.30.40");
    Recorder ip;
    CS45ClientTesting urlTester(&Recorder::Callback, &ip, 1);
    std::string address;
    std::wstring url = Utf8ToWideString(std::string_view(ipService.Url()));
    EXPECT_EQ(urlTester.TestUrl(&node, url, address), 1) << ip.All();
    EXPECT_EQ(address, "10.20.30.40");
    EXPECT_EQ(ip.Count("Got IP address: 10.20.30.40.", 2), 1);

    CNodeInfo remote;
    remote.type = 5;
    remote.host = "192.0.2.7";  // not this machine: not asked at all
    remote.port = node.port.load();
    Recorder none;
    CS45ClientTesting remoteTester(&Recorder::Callback, &none, 1);
    // It returns 0 without calling the callback even once.
    EXPECT_EQ(remoteTester.TestUrl(&remote, url, address), 0);
    EXPECT_TRUE(none.lines.empty());
}

// Reads the whole file as one string; when the file is missing, the result is empty.
std::string ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every node type the testers serve, against a site that writes its head
// and, after a pause, its body: once written as a bare host (the default
// test sites are), which needs the request target "/", and once with a path.
// A server reads a request line without a target as HTTP/0.9 and answers
// the body alone ("Got 18 bytes unrecognized packet").
TEST_F(NodeTesters, EveryNodeTypeReadsASiteThatAnswersInTwoWrites) {
    peers::SsServer ss;
    ASSERT_TRUE(ss.Start("tester-secret", "aes-256-gcm"));
    peers::Danted dante;
    ASSERT_TRUE(dante.Start());
    int ssrPort = peers::FreePort(SOCK_STREAM);
    peers::Child ssr({"/usr/bin/python3", LARKMOOR_SOURCE_DIR "/tests/oracle/ssr_server.py", "--listen",
                      "127.0.0.1:" + std::to_string(ssrPort), "--method", "aes-256-cfb", "--password",
                      "tester-secret", "--protocol", "auth_aes128_md5", "--obfs", "http_simple"});
    int sitePort = peers::FreePort(SOCK_STREAM);
    peers::TempFolder folder;
    // The site script writes each request line it receives to this file. It is unlinked before
    // every case, so only that case's request is compared.
    const std::string lines = folder.Path() + "/request-lines";
    peers::Child site({"/usr/bin/python3", LARKMOOR_SOURCE_DIR "/tests/support/split_reply_site.py",
                       std::to_string(sitePort), lines});
    // Up to 15 s each, since the Python children take a while to start listening.
    ASSERT_TRUE(peers::WaitTcpPort(ssrPort, 15000, &ssr));
    ASSERT_TRUE(peers::WaitTcpPort(sitePort, 15000, &site));

    struct Kind {
        const char* what;
        std::function<void(CNodeInfo&)> fill;
    };
    const Kind kinds[] = {
        {"shadowsocks", [&](CNodeInfo& n) { SsNode(n, ss.port, "tester-secret"); }},
        {"shadowsocksr",
         [&](CNodeInfo& n) {
             SsNode(n, ssrPort, "tester-secret");
             n.method = "aes-256-cfb";
             n.protocol = "auth_aes128_md5";
             n.obfs = "http_simple";
         }},
        {"socks5",
         [&](CNodeInfo& n) {
             n.type = 5;
             n.host = "127.0.0.1";
             n.port = uint16_t(dante.port);
         }},
        {"socks4",
         [&](CNodeInfo& n) {
             n.type = 4;
             n.host = "127.0.0.1";
             n.port = uint16_t(dante.port);
         }},
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(sitePort);
    auto& d = CDeployment::GetInstance();
    // An empty site 2 ends the list, so each case reads only the site set just below.
    d.Set("node_test_site_2", "");
    for (const Kind& k : kinds) {
        for (const std::string& url : {base, base + "/index.html"}) {
            SCOPED_TRACE(std::string(k.what) + " " + url);
            unlink(lines.c_str());
            d.Set("node_test_site_1", url);
            CNodeInfo node;
            k.fill(node);
            Recorder r;
            std::unique_ptr<CTestingBase> tester;
            // Type 6 nodes go to the shadowsocks(R) tester and types 4 and 5 to the SOCKS tester.
            if (node.type == 6)
                tester = std::make_unique<CSSRClientTesting>(&Recorder::Callback, &r, 1);
            else
                tester = std::make_unique<CS45ClientTesting>(&Recorder::Callback, &r, 1);
            EXPECT_EQ(tester->Test(&node, 0), 1) << r.All();
            EXPECT_EQ(r.CountPrefix("Got 18 bytes", 3), 0) << r.All();
            // The bare host must reach the site as "GET /"; each logged line ends in a newline.
            std::string want = url == base ? "GET / HTTP/1.1\n" : "GET /index.html HTTP/1.1\n";
            EXPECT_EQ(ReadLines(lines), want);
        }
    }
}

}  // namespace

namespace {

// Recorder for a tester running on another thread.
struct LockedRecorder {
    // Guards lines, since the tester's thread appends to it while the test thread polls Size.
    std::mutex lock;
    std::vector<std::string> lines;
    static void Callback(void* user, const std::wstring& text, int) {
        auto* self = static_cast<LockedRecorder*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.push_back(WideToUtf8String(std::wstring_view(text)));
    }
    size_t Size() {
        std::lock_guard<std::mutex> hold(lock);
        return lines.size();
    }
};

}  // namespace

TEST(NodeTesterCancel, CancelFromAnotherThreadEndsABlockedStepAndSilencesTheTester) {
    // A node that takes the connection into its backlog and never answers.
    uint16_t port = 0;
    // Listens without ever accepting: the connect completes in the backlog, so the tester blocks
    // waiting for the greeting reply.
    int silent = loopback::Listen(port);
    CNodeInfo node;
    node.type = 5;
    node.host = "127.0.0.1";
    node.port = port;
    LockedRecorder rec;
    CS45ClientTesting tester(&LockedRecorder::Callback, &rec, 1);
    std::atomic<bool> done{false};
    std::thread run([&] {
        tester.Test(&node, 0);
        done = true;
    });
    // Wait until the tester is connected and waits for the greeting reply.
    for (int i = 0; i < 500 && rec.Size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Three lines mean the tester is past its connect and blocked in its read.
    ASSERT_GE(rec.Size(), 3u);
    EXPECT_FALSE(done.load());
    // Called from the test thread while Test is blocked on the other thread; this must end the
    // blocked step.
    tester.Cancel();
    // Taken after Cancel; equality after the join shows the tester reported nothing more once
    // cancelled.
    size_t atCancel = rec.Size();
    run.join();
    EXPECT_TRUE(tester.IsCancelled());
    EXPECT_EQ(rec.Size(), atCancel);
    tester.Cancel();  // a second cancel after the end is harmless
    // Closed only after the join, so the tester's connection was never refused or reset before the
    // cancel.
    close(silent);
}
