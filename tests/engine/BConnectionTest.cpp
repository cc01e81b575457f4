// Connections over the completion port: the peer's close arrives only
// after its data, and freeing a connection with a receive outstanding
// leaves no completion behind.
#include <gtest/gtest.h>

#include <string>

#include "EngineTestSupport.h"
#include "SocketTestSupport.h"
#include "engine/system/BConnection.h"

using namespace enginetest;

namespace {

struct Conn {
    explicit Conn(BReactor* r) : reactor(r) {}
    BReactor* reactor;
    BConnector connector;
    BConnection con;
    bool have_con = false;
    std::string received;
    std::string order;  // 'd' data, 'c' closed, 'e' error
    uint8_t buf[3];     // small: the data needs several receives

    static void on_connect(void* user, int is_error) {
        Conn* c = (Conn*)user;
        if (is_error) {
            c->order += 'e';
            BReactor_Quit(c->reactor, 0);
            return;
        }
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
        StreamRecvInterface_Receiver_Recv(BConnection_RecvAsync_GetIf(&c->con), c->buf, sizeof(c->buf));
    }
    static void on_event(void* user, int event) {
        Conn* c = (Conn*)user;
        c->order += event == BCONNECTION_EVENT_RECVCLOSED ? 'c' : 'e';
        BReactor_Quit(c->reactor, 0);
    }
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
    ASSERT_TRUE(BConnector_Init(&c.connector, loopback(port), &reactor, &c, Conn::on_connect));
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_TRUE(write_all(peer, "hello, engine", 13));
    close(peer);
    Run(3000);
    EXPECT_EQ("hello, engine", c.received);
    ASSERT_FALSE(c.order.empty());
    EXPECT_EQ('c', c.order.back());
    EXPECT_EQ(c.order.size() - 1, c.order.find('c'));  // exactly one close, last
    c.Free();
    close(lfd);
}

TEST_F(BConnectionTest, FreeingDuringAReceiveLeavesNoCompletionBehind) {
    uint16_t port = 0;
    int lfd = listen_loopback(&port);
    Conn c(&reactor);
    ASSERT_TRUE(BConnector_Init(&c.connector, loopback(port), &reactor, &c, Conn::on_connect));
    int peer = accept(lfd, nullptr, nullptr);
    // Run until the receive is outstanding (connected, nothing to read).
    Run(100);
    ASSERT_TRUE(c.have_con);
    ASSERT_TRUE(c.con.recv.busy);
    c.Free();
    c.have_con = false;
    // Data and close arriving now reach nobody.
    write_all(peer, "late", 4);
    close(peer);
    EXPECT_EQ(-1, Run(100));
    EXPECT_EQ("", c.order);
    close(lfd);
}

}  // namespace
