// SOCKS5 client against a real SOCKS server (microsocks, black box) and
// against a scripted server for the replies a well-behaved server never
// sends.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <thread>

#include "EngineTestSupport.h"
#include "SocketTestSupport.h"
#include "engine/socksclient/BSocksClient.h"

using namespace enginetest;

namespace {

// Runs a client to its first event; on up, sends a message through the
// tunnel and reads back the echo.
struct ClientRun {
    // Holds the loop and client for one run; handler() and on_recv() get this object back as their
    // user pointer.
    explicit ClientRun(BReactor* r) : reactor(r) {}
    BReactor* reactor;
    BSocksClient client;
    // Zero means no event has arrived yet: handler() stores the first event here and any later one
    // in later_event.
    int first_event = 0;
    std::string message = "ping through the tunnel";
    std::string echoed;
    int later_event = 0;
    // When false, the loop quits on the first event even if it is UP; when true, an UP also posts
    // a receive, so a later close or error still reaches handler().
    bool echo = true;

    // A first event that is not UP, or any first event with echo off, ends the run. An UP sends
    // message if it is non-empty and posts a receive into buf. Any event after the first is kept
    // in later_event and ends the run.
    static void handler(void* user, int event) {
        ClientRun* r = (ClientRun*)user;
        if (r->first_event == 0) {
            r->first_event = event;
            if (event != BSOCKSCLIENT_EVENT_UP || !r->echo) {
                BReactor_Quit(r->reactor, 0);
                return;
            }
            if (!r->message.empty()) {
                StreamPassInterface* s = BSocksClient_GetSendInterface(&r->client);
                // The send's done callback does nothing: message is a member of this run, so its
                // bytes stay valid until the send completes.
                StreamPassInterface_Sender_Init(
                    s, [](void*, int) {}, r);
                StreamPassInterface_Sender_Send(s, (uint8_t*)r->message.data(), (int)r->message.size());
            }
            StreamRecvInterface* rv = BSocksClient_GetRecvInterface(&r->client);
            StreamRecvInterface_Receiver_Init(rv, on_recv, r);
            // Data then arrives through on_recv(), which posts further receives until the whole
            // echo is in.
            StreamRecvInterface_Receiver_Recv(rv, r->buf, sizeof(r->buf));
            return;
        }
        r->later_event = event;
        BReactor_Quit(r->reactor, 0);
    }
    // Appends each chunk and quits once echoed is at least as long as message. For the 23-byte
    // default message, chunks of 16 and 7 bytes end the run on the second call.
    static void on_recv(void* user, int len) {
        ClientRun* r = (ClientRun*)user;
        r->echoed.append((char*)r->buf, (size_t)len);
        if (r->echoed.size() >= r->message.size()) {
            BReactor_Quit(r->reactor, 0);
            return;
        }
        StreamRecvInterface_Receiver_Recv(BSocksClient_GetRecvInterface(&r->client), r->buf, sizeof(r->buf));
    }
    // Each receive asks for at most these 256 bytes.
    uint8_t buf[256];
};

// TCP echo server on loopback, one connection at a time, in a thread.
class EchoServer {
public:
    // Serves connections one after another: each is echoed until the client closes it, so only one
    // tunnel at a time is answered.
    EchoServer() {
        fd_ = listen_loopback(&port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                // accept fails once the destructor has shut down and closed the listening socket,
                // which ends the thread.
                if (c < 0) return;
                char b[512];
                ssize_t n;
                while ((n = read(c, b, sizeof(b))) > 0) write_all(c, b, (size_t)n);
                close(c);
            }
        });
    }
    ~EchoServer() {
        // Shutdown wakes an accept blocked in the thread, so the join below can return.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

class BSocksClientTest : public ReactorFixture {
protected:
    LogCapture log;
};

// Each case starts its own microsocks process on a fresh port, with or without a user and
// password.
TEST_F(BSocksClientTest, TunnelsThroughMicrosocksWithAndWithoutPassword) {
    EchoServer echo;
    struct Case {
        const char* name;
        bool server_wants_password;
        bool client_offers_password;
        int expected_event;
    } cases[] = {
        {"no authentication", false, false, BSOCKSCLIENT_EVENT_UP},
        {"user and password", true, true, BSOCKSCLIENT_EVENT_UP},
        {"server wants a password the client does not offer", true, false, BSOCKSCLIENT_EVENT_ERROR},
    };
    for (const Case& c : cases) {
        uint16_t port = pick_free_port();
        std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port)};
        if (c.server_wants_password) {
            args.insert(args.end(), {"-u", "larkuser", "-P", "s3cret"});
        }
        PeerProcess socks("/usr/bin/microsocks", args);
        ASSERT_TRUE(socks.ok());
        // The client connects only after the server listens, so a failure is an authentication
        // result and not a refused connect.
        ASSERT_TRUE(wait_listening(port)) << c.name;

        BSocksClient_auth_info auth[2] = {BSocksClient_auth_none(),
                                          BSocksClient_auth_password("larkuser", 8, "s3cret", 6)};
        // With n_auth 1 only the no-authentication method is offered, so a server that requires a
        // password has no method it can accept.
        size_t n_auth = c.client_offers_password ? 2 : 1;
        ClientRun run(&reactor);
        ASSERT_TRUE(BSocksClient_Init(&run.client, auth, n_auth, loopback(port), loopback(echo.port()),
                                      ClientRun::handler, &run, &reactor));
        Run(5000);
        EXPECT_EQ(c.expected_event, run.first_event) << c.name;
        if (c.expected_event == BSOCKSCLIENT_EVENT_UP) {
            EXPECT_EQ(run.message, run.echoed) << c.name;
        }
        // Freed in each iteration so the next case starts from a fresh client.
        BSocksClient_Free(&run.client);
    }
    // The fixture's capture spans all three cases, so these lines may come from any of them.
    EXPECT_TRUE(log.Has("password authentication"));
    EXPECT_TRUE(log.Has("server didn't accept any authentication method"));
}

TEST_F(BSocksClientTest, ConnectToAPortWhereNothingListensReportsError) {
    // Nothing listens on this port, so the TCP connect to the SOCKS server fails; the destination
    // on port 80 is never contacted.
    uint16_t port = pick_free_port();
    BSocksClient_auth_info auth = BSocksClient_auth_none();
    ClientRun run(&reactor);
    ASSERT_TRUE(BSocksClient_Init(&run.client, &auth, 1, loopback(port), loopback(80), ClientRun::handler,
                                  &run, &reactor));
    Run(5000);
    EXPECT_EQ(BSOCKSCLIENT_EVENT_ERROR, run.first_event);
    EXPECT_TRUE(log.Has("connection failed"));
    BSocksClient_Free(&run.client);
}

// One scripted SOCKS5 server conversation, in a thread; records what the
// client sent.
class ScriptedServer {
public:
    // Returns true to close the connection at once, else the server holds
    // it until the client closes.
    using Script = std::function<bool(int fd, std::string& seen)>;
    // Accepts a single connection and runs the script on it; when the script returns false, it
    // reads and discards until the client closes.
    explicit ScriptedServer(Script script) {
        fd_ = listen_loopback(&port_);
        thread_ = std::thread([this, script] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (!script(c, seen_)) {
                char b;
                while (read(c, &b, 1) > 0) {
                }
            }
            close(c);
        });
    }
    ~ScriptedServer() { Join(); }
    // Ends the conversation (once the client has closed) and makes what the
    // server saw safe to read from the test's thread.
    void Join() {
        // Repeated calls, including the one from the destructor, return at once after the first
        // join.
        if (!thread_.joinable()) return;
        // Shutdown unblocks an accept still waiting when no client connected; a drained connection
        // ends only when the client closes, so the client must be freed first.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    // Written only by the server thread; read it only after Join().
    std::string seen_;

private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

// An empty string means read_exact failed before n bytes arrived.
std::string take(int fd, size_t n) {
    std::string s(n, '\0');
    return read_exact(fd, s.data(), n) ? s : std::string();
}

TEST_F(BSocksClientTest, ScriptedServerReplies) {
    const std::string ok_v4 = std::string("\x05\x00\x00\x01\x0a\x00\x00\x01\x04\xd2", 10);
    // The last two bytes of each request, 0x1f90, are port 8080. In request_v6, fifteen zero bytes
    // and a 1 form ::1, which matches the destination built for IPv6 cases below.
    const std::string request_v4 = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
    const std::string request_v6 =
        std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + "\x1f\x90";
    struct Case {
        const char* name;
        size_t username_len;
        bool ipv6_dest;
        std::string hello_reply;
        std::string reply;  // after the request
        bool byte_by_byte;
        bool close_after;  // the server closes once it has replied
        int expected_event;
        int expected_later_event;
        const char* expected_line;
    } cases[] = {
        {"reply in single bytes", 8, false, std::string("\x05\x00", 2), ok_v4, true, false,
         BSOCKSCLIENT_EVENT_UP, 0, "received reply rest"},
        {"IPv6 destination", 8, true, std::string("\x05\x00", 2), ok_v4, false, false, BSOCKSCLIENT_EVENT_UP,
         0, "received reply rest"},
        {"closed by the server after up", 8, false, std::string("\x05\x00", 2), ok_v4, false, true,
         BSOCKSCLIENT_EVENT_UP, BSOCKSCLIENT_EVENT_ERROR_CLOSED, "received reply rest"},
        {"closed by the server during the handshake", 8, false, std::string("\x05\x00", 2), "", false, true,
         BSOCKSCLIENT_EVENT_ERROR, 0, "sent request"},
        {"address type 3 refused", 8, false, std::string("\x05\x00", 2), std::string("\x05\x00\x00\x03", 4),
         false, false, BSOCKSCLIENT_EVENT_ERROR, 0, "reply has unknown address type"},
        {"wrong version in hello", 8, false, std::string("\x04\x00", 2), "", false, false,
         BSOCKSCLIENT_EVENT_ERROR, 0, "wrong version"},
        {"no acceptable method", 8, false, std::string("\x05\xff", 2), "", false, false,
         BSOCKSCLIENT_EVENT_ERROR, 0, "server didn't accept any authentication method"},
        {"256-byte user name refused", 256, false, std::string("\x05\x02", 2), "", false, false,
         BSOCKSCLIENT_EVENT_ERROR, 0, "invalid username/password length"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so the expected line must come from this case alone.
        LogCapture case_log;
        // Only the user-name length varies between cases; the password stays the two bytes "pw".
        std::string username(c.username_len, 'u');
        const std::string& request = c.ipv6_dest ? request_v6 : request_v4;
        // A case with no reply and no close ends after the hello reply, so the server never reads
        // a request.
        const bool expects_request = !c.reply.empty() || c.close_after;
        ScriptedServer server([&](int fd, std::string& seen) {
            std::string hello = take(fd, 2);
            // The second hello byte is the count of method bytes that follow; with two methods
            // offered, two more bytes are read.
            hello += take(fd, (uint8_t)hello[1]);
            seen += hello;
            auto reply = [&](const std::string& r) {
                if (!c.byte_by_byte) {
                    write_all(fd, r.data(), r.size());
                    return;
                }
                for (char ch : r) {
                    write_all(fd, &ch, 1);
                    // The pause gives the client a chance to receive each byte on its own, which
                    // exercises partial reads of the reply.
                    usleep(2000);
                }
            };
            reply(c.hello_reply);
            if (!expects_request) return false;
            seen += take(fd, request.size());
            reply(c.reply);
            // True closes at once, which gives the client a close after UP or during the
            // handshake; false drains until the client closes.
            return c.close_after;
        });
        BSocksClient_auth_info auth[2] = {
            BSocksClient_auth_none(), BSocksClient_auth_password(username.data(), username.size(), "pw", 2)};
        ClientRun run(&reactor);
        // Only listen for the close: data sent to a closed peer may be
        // answered with a reset instead.
        run.echo = c.expected_later_event != 0;
        // No data is sent: with echo on, handler() only posts a receive and waits for the server's
        // close.
        run.message.clear();
        BAddr dest = loopback(8080);
        if (c.ipv6_dest) {
            uint8_t ip6[16] = {0};
            // The last byte set to 1 makes the address ::1.
            ip6[15] = 1;
            BAddr_InitIPv6(&dest, ip6, htons(8080));
        }
        ASSERT_TRUE(BSocksClient_Init(&run.client, auth, 2, loopback(server.port()), dest, ClientRun::handler,
                                      &run, &reactor));
        Run(5000);
        EXPECT_EQ(c.expected_event, run.first_event) << c.name;
        EXPECT_EQ(c.expected_later_event, run.later_event) << c.name;
        EXPECT_TRUE(case_log.Has(c.expected_line)) << c.name;
        BSocksClient_Free(&run.client);
        // Joined after Free: closing the client ends the server's drain loop, and only then is
        // seen_ read.
        server.Join();
        if (expects_request) {
            // The greeting offers both methods in order, then the CONNECT.
            EXPECT_EQ(std::string("\x05\x02\x00\x02", 4) + request, server.seen_) << c.name;
        }
    }
}

}  // namespace
