/*
 * Exercises CHTTPClient against a local fixture server that a Python script starts on a plain and
 * a TLS port, using a certificate authority generated for the run. The suite setup creates a
 * temporary folder, runs the CA script into it, forks the server and waits for it to write both
 * port numbers to a file, and the suite teardown stops the server and deletes the folder. Each
 * test builds URLs from those ports and checks TLS verification, redirects, cookies, headers, form
 * posts, downloads, body limits and aborts. The deployment settings are a process-wide singleton,
 * so each test's changes to them are reset after it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/Deployment.h"
#include "foundation/HTTPClient.h"
#include "tests/support/BoundedWait.h"

namespace {

// A plain and a TLS fixture server on 127.0.0.1 with a CA made for the run.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/lk-http-XXXXXX";
        dir_ = mkdtemp(tmpl);
        const std::string fixtures = LARKMOOR_SOURCE_DIR "/tests/fixtures/foundation/";
        ASSERT_EQ(std::system(("bash '" + fixtures + "make_test_ca.sh' '" + dir_ + "'").c_str()), 0);
        const std::string script = fixtures + "http_server.py";
        const std::string cert = dir_ + "/server.pem", key = dir_ + "/server.key", ports = dir_ + "/ports";
        // The child runs only the exec; the parent goes on to wait for the ports file.
        server_ = fork();
        if (server_ == 0) {
            execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(),
                  ports.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit leaves the parent's copied atexit handlers and
            // test state alone in the child.
            _exit(127);
        }
        // Polls for up to 200 × 50 ms, about 10 seconds, until the server has written both ports.
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(ports);
            // The extraction fails while the file is missing or holds fewer than two numbers, so a
            // half-written file means another try.
            if (in >> httpPort_ >> httpsPort_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // httpsPort_ is still 0 if the loop ran out, which stops the suite here instead of in
        // every test.
        ASSERT_GT(httpsPort_, 0) << "fixture server did not start";
    }
    static void TearDownTestSuite() {
        // The server child is given 10 seconds to end before the folder it reads from is removed.
        bounded::EndChild(server_, std::chrono::seconds(10), "the fixture server");
        std::filesystem::remove_all(dir_);
    }
    // CDeployment is shared by every test in the process, so a CA bundle or verify setting from
    // one test would otherwise carry into the next.
    void TearDown() override {
        CDeployment::GetInstance().Set(deployment::kCaBundle, "");
        CDeployment::GetInstance().Set(deployment::kTlsVerify, "1");
    }

    static std::string Http(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    }
    static std::string Https(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
    }
    static std::string Header(const CHTTPClient& c, const std::string& name) {
        for (const auto& [n, v] : c.GetResponseHeaders())
            if (n == name) return v;
        return "<none>";
    }

    // Static so that one server and one folder serve every test of the suite.
    static std::string dir_;
    static pid_t server_;
    static int httpPort_, httpsPort_;
};

std::string HttpClientTest::dir_;
pid_t HttpClientTest::server_ = -1;
int HttpClientTest::httpPort_ = 0;
int HttpClientTest::httpsPort_ = 0;

TEST_F(HttpClientTest, VerificationNeedsTheConfiguredCa) {
    {
        CHTTPClient c;
        // Callers switch verification off; that is refused by default.
        c.SetOption(CURLOPT_SSL_VERIFYPEER, 0L);
        c.SetOption(0L, CURLOPT_SSL_VERIFYHOST);
        // No CA bundle is configured yet, so the self-made server certificate cannot be verified
        // and the request fails with an error text.
        EXPECT_FALSE(c.Get(Https("/hello")));
        EXPECT_FALSE(c.GetErrorText().empty());
    }
    // With the run's CA configured, the same request succeeds without any per-client option.
    CDeployment::GetInstance().Set(deployment::kCaBundle, dir_ + "/ca.pem");
    {
        CHTTPClient c;
        ASSERT_TRUE(c.Get(Https("/hello"))) << c.GetErrorText();
        EXPECT_EQ(c.GetResponseCode(), 200);
        EXPECT_EQ(c.GetResponseBody(), "hello world");
    }
    // A deployment that turns verification off lets callers do so.
    CDeployment::GetInstance().Set(deployment::kCaBundle, "");
    // Only after the deployment sets verify to "0" do the client's own switches take effect.
    CDeployment::GetInstance().Set(deployment::kTlsVerify, "0");
    {
        CHTTPClient c;
        c.SetOption(CURLOPT_SSL_VERIFYPEER, 0L);
        c.SetOption(CURLOPT_SSL_VERIFYHOST, 0L);
        EXPECT_TRUE(c.Get(Https("/hello"))) << c.GetErrorText();
    }
}

// The CA file is read once, and its bytes, never its path, go to every
// request: a file replaced after it was read changes nothing.
TEST_F(HttpClientTest, TheCaFilesBytesAsReadAreUsed) {
    // A copy is used so that overwriting it later leaves ca.pem intact for the other tests.
    const std::string ca = dir_ + "/replaced-ca.pem";
    std::filesystem::copy_file(dir_ + "/ca.pem", ca);
    CDeployment::GetInstance().Set(deployment::kCaBundle, ca);
    {
        CHTTPClient c;
        ASSERT_TRUE(c.Get(Https("/hello"))) << c.GetErrorText();
    }
    // The copy is truncated and overwritten with text that is not a certificate; the next request
    // still succeeds.
    std::ofstream(ca, std::ios::trunc) << "not a certificate\n";
    CHTTPClient c;
    ASSERT_TRUE(c.Get(Https("/hello"))) << c.GetErrorText();
    EXPECT_EQ(c.GetResponseBody(), "hello world");
}

TEST_F(HttpClientTest, RedirectsCookiesGzipAndStatus) {
    CDeployment::GetInstance().Set(deployment::kCaBundle, dir_ + "/ca.pem");
    CHTTPClient c;
    ASSERT_TRUE(c.Get(Https("/redirect")));
    EXPECT_EQ(c.GetResponseCode(), 200);
    EXPECT_EQ(c.GetResponseBody(), "hello world");
    // The Location header comes from the 3xx response, so the header list spans every response in
    // the chain, not only the final one.
    EXPECT_EQ(Header(c, "Location"), "/hello");  // headers of the whole chain

    // The cookie set by one response is sent by the same client on the next request, so the cookie
    // store lasts across Get calls.
    ASSERT_TRUE(c.Get(Https("/setcookie")));
    ASSERT_TRUE(c.Get(Https("/echocookie")));
    EXPECT_EQ(c.GetResponseBody(), "session=abc123");

    ASSERT_TRUE(c.Get(Http("/gzip")));
    // The body is checked after gzip decoding: 19 × 50 = 950 bytes.
    EXPECT_EQ(c.GetResponseBody().size(), 19u * 50);

    // An HTTP error is a completed request.
    EXPECT_TRUE(c.Get(Http("/missing")));
    EXPECT_EQ(c.GetResponseCode(), 404);

    // Empty URL: the one set before.
    c.SetUrl(Http("/hello"));
    ASSERT_TRUE(c.Get());
    EXPECT_EQ(c.GetResponseBody(), "hello world");
}

TEST_F(HttpClientTest, HeadersApplyToOneRequest) {
    CHTTPClient c;
    c.AddHeader("X-Once", "first");
    ASSERT_TRUE(c.Get(Http("/echoheaders")));
    // The server echoes the request headers it received, one "Name: value" per line.
    EXPECT_NE(c.GetResponseBody().find("X-Once: first"), std::string::npos);
    // No Expect header is sent.
    EXPECT_EQ(c.GetResponseBody().find("Expect"), std::string::npos);
    ASSERT_TRUE(c.Get(Http("/echoheaders")));
    // The header added before the first request is gone by the second.
    EXPECT_EQ(c.GetResponseBody().find("X-Once"), std::string::npos);

    ASSERT_TRUE(c.Get(Http("/headers")));
    EXPECT_EQ(Header(c, "X-Spaced"), "value");
    // Leading spaces are trimmed, and only the first colon splits the name from the value, so
    // later colons stay in the value.
    EXPECT_EQ(Header(c, "X-Colon"), "a:b: c");
}

TEST_F(HttpClientTest, PostBodyAndFormFields) {
    CHTTPClient c;
    c.SetUrl(Http("/post"));
    ASSERT_TRUE(c.Post("email=a&passwd=b"));
    // The /post endpoint answers with "content-type|body".
    EXPECT_EQ(c.GetResponseBody(), "application/x-www-form-urlencoded|email=a&passwd=b");
    c.AddFormField("email", "me+you@example.org");
    c.AddFormField("passwd", "p&ss w=rd");
    // With form fields added and an empty body, the body is built from the fields,
    // percent-encoded: '+' becomes %2B, '@' %40, '&' %26, space %20, '=' %3D.
    ASSERT_TRUE(c.Post(""));
    EXPECT_EQ(c.GetResponseBody(),
              "application/x-www-form-urlencoded|email=me%2Byou%40example.org&passwd=p%26ss%20w%3Drd");
}

// A POST carries the service's e-mail and password: a redirect is followed
// only to the same https origin, and nothing is re-sent anywhere else.
TEST_F(HttpClientTest, PostFollowsOnlySameOriginHttpsRedirects) {
    CDeployment::GetInstance().Set(deployment::kCaBundle, dir_ + "/ca.pem");
    const std::string form = "email=a%40b.org&passwd=secret";
    // Each case puts the redirect target in the query string and says whether the POST should
    // reach that target.
    struct Case {
        const char* name;
        std::string from;
        bool followed;
    } cases[] = {
        {"307 to plain http", Https("/post307?" + Http("/plain307")), false},
        {"308 to plain http", Https("/post308?" + Http("/plain308")), false},
        {"307 to another host", Https("/post307?https://localhost:" + std::to_string(httpsPort_) + "/other"),
         false},
        {"308 to another port", Https("/post308?https://127.0.0.1:" + std::to_string(httpPort_) + "/port"),
         false},
        {"307 from plain http to itself", Http("/post307?" + Http("/self")), false},
        {"307 same origin", Https("/post307?" + Https("/same307")), true},
        {"308 same origin, relative", Https("/post308?/same308"), true},
    };
    for (const Case& c : cases) {
        CHTTPClient client;
        client.SetUrl(c.from);
        // Post succeeds even when the redirect is not followed, because the 3xx answer itself
        // completes the request.
        ASSERT_TRUE(client.Post(form)) << c.name << ": " << client.GetErrorText();
        if (c.followed) {
            EXPECT_EQ(client.GetResponseCode(), 200) << c.name;
            EXPECT_EQ(client.GetResponseBody(), "application/x-www-form-urlencoded|" + form) << c.name;
        } else {
            // An unfollowed redirect leaves its own 307 or 308 status and an empty body.
            EXPECT_GE(client.GetResponseCode(), 307) << c.name;
            EXPECT_EQ(client.GetResponseBody(), "") << c.name;
        }
    }
    // The server lists every POST it received, one "path body" per line; the list proves what was
    // actually sent, not just what the client reported.
    CHTTPClient list;
    ASSERT_TRUE(list.Get(Http("/posts")));
    // The leading newline makes every line, the first included, start with "\n", so each search
    // below matches a whole path at a line start.
    const std::string posts = "\n" + list.GetResponseBody();  // lines "path body"
    for (const char* never : {"/plain307", "/plain308", "/other", "/port", "/self"})
        EXPECT_EQ(posts.find("\n" + std::string(never) + " "), std::string::npos) << never << " got:\n"
                                                                                  << posts;
    EXPECT_NE(posts.find("\n/same307 " + form), std::string::npos) << posts;
    EXPECT_NE(posts.find("\n/same308 " + form), std::string::npos) << posts;
}

TEST_F(HttpClientTest, DownloadToFile) {
    CHTTPClient c;
    std::string file = dir_ + "/download.bin";
    c.SetDownloadPath(file);
    ASSERT_TRUE(c.Get(Http("/download")));
    // With a download path set, the body goes to the file and none is kept in memory.
    EXPECT_TRUE(c.GetResponseBody().empty());
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The /download endpoint serves 256 × 1024 = 262144 bytes.
    EXPECT_EQ(st.st_size, 256 * 1024);

    // The path applied to that request only.
    ASSERT_TRUE(c.Get(Http("/hello")));
    EXPECT_EQ(c.GetResponseBody(), "hello world");

    // A folder that does not exist aborts the transfer.
    c.SetDownloadPath(dir_ + "/no/such/folder/file");
    EXPECT_FALSE(c.Get(Http("/download")));
    // Failing to open the file surfaces as curl's write error rather than as a connection error.
    EXPECT_EQ(c.GetLastResult(), CURLE_WRITE_ERROR);
}

TEST_F(HttpClientTest, AbortBeforeTheTransferStillStopsIt) {
    // Another thread may abort before this one reaches Get.
    CHTTPClient c;
    c.Abort();
    EXPECT_FALSE(c.Get(Http("/hello")));
    // The abort flag set before Get is checked once the transfer starts, so no body arrives.
    EXPECT_EQ(c.GetLastResult(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(c.GetResponseBody().empty());
}

TEST_F(HttpClientTest, ConnectionFailureReportsNoResponse) {
    // A port that was free a moment ago: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 from the zero-initialized address asks the kernel for a free ephemeral port, which
    // getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Closing the socket frees the port, so a connect to it is refused.
    close(fd);
    CHTTPClient c;
    // Bounds the wait in case the port is taken again before the request.
    c.SetOption(CURLOPT_TIMEOUT, 5L);
    EXPECT_FALSE(c.Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
    // A code of 0 means no HTTP response was received, unlike the 404 case, which counts as
    // completed.
    EXPECT_EQ(c.GetResponseCode(), 0);
    EXPECT_FALSE(c.GetErrorText().empty());
}

TEST_F(HttpClientTest, BodyLimitFailsTheTransfer) {
    CHTTPClient c;
    c.SetMaxBodySize(256 * 1024);  // exactly the body: accepted
    ASSERT_TRUE(c.Get(Http("/download")));
    EXPECT_EQ(c.GetResponseBody().size(), 256u * 1024);
    c.SetMaxBodySize(256 * 1024 - 1);
    EXPECT_FALSE(c.Get(Http("/download")));
    // Whatever arrived before the limit was crossed is kept, and it stays below the limit.
    EXPECT_TRUE(c.GetResponseBody().size() < 256u * 1024);
    // Counted after decoding: a small gzip body that inflates past the limit.
    c.SetMaxBodySize(100);
    EXPECT_FALSE(c.Get(Http("/gzip")));
    EXPECT_EQ(c.GetLastResult(), CURLE_WRITE_ERROR);
    // The limit holds for downloads to a file as well.
    c.SetMaxBodySize(1000);
    c.SetDownloadPath(dir_ + "/limited.bin");
    // The same limit applies when the body goes to a file.
    EXPECT_FALSE(c.Get(Http("/download")));
}

// A listener that accepts and never answers.
struct SilentServer {
    // Initialized before the constructor body runs; SOCK_CLOEXEC keeps the socket out of processes
    // started by exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentServer() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The kernel completes the handshake for queued connections, so the client connects and
        // then waits for an answer that never comes.
        listen(fd, 8);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(fd); }
};

TEST_F(HttpClientTest, AbortIsStickyUntilReset) {
    SilentServer silent;
    CHTTPClient c;
    // The 120-second time-out is far longer than the 200 ms abort, so an aborted result cannot
    // come from the time-out.
    c.SetOption(CURLOPT_TIMEOUT, 120L);
    // From another thread while the request waits for an answer: the
    // transfer ends as aborted, not by its time-out.
    std::thread canceller([&] {
        // The delay lets Get connect and start waiting before the abort arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        c.Abort();
    });
    EXPECT_FALSE(c.Get("http://127.0.0.1:" + std::to_string(silent.port) + "/"));
    // Joined before the checks so that the thread never outlives the client it uses.
    canceller.join();
    EXPECT_EQ(c.GetLastResult(), CURLE_ABORTED_BY_CALLBACK);

    // Still in force for the next request, which sends nothing.
    ASSERT_TRUE(c.IsAborted());
    EXPECT_FALSE(c.Get(Http("/hello")));
    EXPECT_EQ(c.GetResponseCode(), 0);
    EXPECT_EQ(c.GetLastResult(), CURLE_ABORTED_BY_CALLBACK);

    // Clears the abort flag; the same client then completes requests again.
    c.ResetAbort();
    ASSERT_TRUE(c.Get(Http("/hello")));
    EXPECT_EQ(c.GetResponseBody(), "hello world");
}

}  // namespace
