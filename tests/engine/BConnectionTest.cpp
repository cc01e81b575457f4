// Connections over the completion port: the peer's close arrives only
// after its data, and freeing a connection with a receive outstanding
// leaves no completion behind.
#include <gtest/gtest.h>

#include <string>

#include "EngineTestSupport.h"
#include "SocketTestSupport.h"
#include "engine/system/BConnection.h"
#include "tests/support/HeldLocalPorts.h"

using namespace enginetest;

namespace {

// Drives one outgoing connection: on_connect turns the connector into a connection and starts
// receiving, on_recv appends each piece and receives again, and on_event records the close and
// stops the reactor.
struct Conn {
    explicit Conn(BReactor* r) : reactor(r) {}
    BReactor* reactor;
    BConnector connector;
    BConnection con;
    bool have_con = false;
    std::string received;
    std::string order;  // 'd' data, 'c' closed, 'e' error
    // Three bytes, so the 13-byte message needs at least five receives, each adding a 'd'.
    uint8_t buf[3];     // small: the data needs several receives

    static void on_connect(void* user, int is_error) {
        Conn* c = (Conn*)user;
        if (is_error) {
            c->order += 'e';
            // Quit at once, as no connection exists to report later events.
            BReactor_Quit(c->reactor, 0);
            return;
        }
        // The connection is made from the connector with the same user pointer; its events go to
        // on_event.
        ASSERT_TRUE(BConnection_Init(&c->con, &c->connector, c->reactor, c, on_event));
        c->have_con = true;
        BConnection_RecvAsync_Init(&c->con);
        StreamRecvInterface_Receiver_Init(BConnection_RecvAsync_GetIf(&c->con), on_recv, c);
        StreamRecvInterface_Receiver_Recv(BConnection_RecvAsync_GetIf(&c->con), c->buf, sizeof(c->buf));
    }
    static void on_recv(void* user, int len) {
        Conn* c = (Conn*)user;
        c->received.append((char*)c->buf, (size_t)len);
        c->order += 'd';
        // Re-arming at once keeps one receive outstanding until the peer closes.
        StreamRecvInterface_Receiver_Recv(BConnection_RecvAsync_GetIf(&c->con), c->buf, sizeof(c->buf));
    }
    static void on_event(void* user, int event) {
        Conn* c = (Conn*)user;
        c->order += event == BCONNECTION_EVENT_RECVCLOSED ? 'c' : 'e';
        // Any event ends the run, so order ends at the first close or error.
        BReactor_Quit(c->reactor, 0);
    }
    // The receive side is freed before the connection and both before the connector; have_con
    // guards the case where no connection was made.
    void Free() {
        if (have_con) {
            BConnection_RecvAsync_Free(&con);
            BConnection_Free(&con);
        }
        BConnector_Free(&connector);
    }
};

class BConnectionTest : public ReactorFixture {};

TEST_F(BConnectionTest, PeerCloseComesAfterAllItsData) {
    uint16_t port = 0;
    int lfd = listen_loopback(&port);
    Conn c(&reactor);
    ASSERT_TRUE(BConnector_Init(&c.connector, enginetest::loopback(port), &reactor, &c, Conn::on_connect));
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_TRUE(write_all(peer, "hello, engine", 13));
    // Closing right after writing puts the close behind the data; every byte must arrive before
    // the 'c'.
    close(peer);
    Run(3000);
    EXPECT_EQ("hello, engine", c.received);
    ASSERT_FALSE(c.order.empty());
    EXPECT_EQ('c', c.order.back());
    // find gives the first 'c'; it being the last index means a single close, after all the data.
    EXPECT_EQ(c.order.size() - 1, c.order.find('c'));  // exactly one close, last
    c.Free();
    close(lfd);
}

TEST_F(BConnectionTest, FreeingDuringAReceiveLeavesNoCompletionBehind) {
    uint16_t port = 0;
    int lfd = listen_loopback(&port);
    Conn c(&reactor);
    ASSERT_TRUE(BConnector_Init(&c.connector, enginetest::loopback(port), &reactor, &c, Conn::on_connect));
    int peer = accept(lfd, nullptr, nullptr);
    // Run until the receive is outstanding (connected, nothing to read).
    Run(100);
    ASSERT_TRUE(c.have_con);
    // busy shows a receive was issued and not yet completed when the connection is freed.
    ASSERT_TRUE(c.con.recv.busy);
    c.Free();
    // Cleared so a later Free does not touch the freed connection.
    c.have_con = false;
    // Data and close arriving now reach nobody.
    write_all(peer, "late", 4);
    close(peer);
    // The -1 from Run and the empty order show no callback ran for the late data or the close.
    EXPECT_EQ(-1, Run(100));
    EXPECT_EQ("", c.order);
    close(lfd);
}

struct ConnectResult {
    BReactor* reactor;
    // Stays -1 until on_connect runs, so success (0) and error are told apart from no callback at
    // all.
    int is_error = -1;
    static void on_connect(void* user, int is_error) {
        auto* r = (ConnectResult*)user;
        r->is_error = is_error;
        BReactor_Quit(r->reactor, 0);
    }
};

// Other connections can hold every local port of a busy machine; the
// engine's connection to the relay must still be made.
std::string connects_while_other_connections_hold_every_port() {
    // Loopback must be up before anything can listen or connect on it.
    if (!run_ip({"link", "set", "lo", "up"})) return "lo did not come up";
    uint16_t relay_port = 0;
    int relay = listen_loopback(&relay_port);
    HeldLocalPorts held;
    // The check is meaningless if the ports are not held, so that is reported as a failure.
    if (!held.Holding()) return "the local ports are not held";
    BReactor reactor;
    if (!BReactor_Init(&reactor)) return "reactor";
    ConnectResult result{&reactor};
    BConnector connector;
    std::string out;
    if (!BConnector_Init(&connector, enginetest::loopback(relay_port), &reactor, &result,
                         ConnectResult::on_connect)) {
        out = "BConnector_Init failed";
    } else {
        BTimer limit;
        BTimer_Init(
            &limit, 3000, [](void* r) { BReactor_Quit((BReactor*)r, -1); }, &reactor);
        BReactor_SetTimer(&reactor, &limit);
        BReactor_Exec(&reactor);
        // The timer is removed before the reactor is freed.
        BReactor_RemoveTimer(&reactor, &limit);
        // Any value but 0 fails, whether an error or no call within the limit.
        if (result.is_error != 0) out = "the connect did not complete";
        BConnector_Free(&connector);
    }
    BReactor_Free(&reactor);
    close(relay);
    return out;
}

TEST(BConnectorPorts, ConnectsWhileOtherConnectionsHoldEveryLocalPort) {
    // The check runs through in_namespace and returns its failure reason as a string, empty when
    // the connect succeeded.
    EXPECT_EQ("", in_namespace(connects_while_other_connections_hold_every_port));
}

}  // namespace
