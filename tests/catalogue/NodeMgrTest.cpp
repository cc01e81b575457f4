/*
 * Exercises the node manager: adding nodes from descriptions, from built node objects and from
 * links; updating and removing them; moving the current node; and summing traffic. It also checks
 * the shared auth state that GetAuthData hands out. AddNode's first argument becomes the node's
 * source: nodes from AddNode(0, …) report source 0, and a source of 2 counts as a service node.
 * Ids come from a counter that only accepted nodes advance and that removal never rewinds. Removed
 * nodes stay readable through the pointers the tests kept.
 */
#include <gtest/gtest.h>

#include <memory>

#include "catalogue/GetAuthData.h"
#include "catalogue/NodeMgr.h"
#include "relay/plugins/AuthData.h"

namespace {

// Builds an enabled SOCKS5 description; the tests change its fields to make other node types.
CNodeDescription Socks(const std::string& host, uint16_t port) {
    CNodeDescription d;
    d.type = kNodeSocks5;
    d.host = host;
    d.port = port;
    d.status = 1;
    return d;
}

TEST(NodeMgr, IdsAreIncreasingAndARefusedAddTakesNone) {
    CNodeMgr mgr;
    CNodeInfo* first = mgr.AddNode(0, Socks("a.example", 1080));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 0);
    // An empty host or a zero port is refused, and neither takes an id, so the next accepted node
    // gets 1.
    EXPECT_EQ(mgr.AddNode(0, Socks("", 1080)), nullptr);
    EXPECT_EQ(mgr.AddNode(0, Socks("b.example", 0)), nullptr);
    CNodeInfo* second = mgr.AddNode(0, Socks("b.example", 1080));
    EXPECT_EQ(second->id, 1);
    // Spaces pass the emptiness test and are trimmed afterwards.
    CNodeInfo* blank = mgr.AddNode(0, Socks("   ", 1080));
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->host, "");
    EXPECT_TRUE(mgr.RemoveNode(1));
    EXPECT_FALSE(mgr.RemoveNode(1));
    // Ids 0 to 2 went to first, second and blank, so the counter gives 3 here.
    EXPECT_EQ(mgr.AddNode(2, Socks("c.example", 1))->id, 3);  // 1 is never reused
    EXPECT_EQ(second->host, "b.example");                     // removed, still readable
    // first, blank and the new node remain after second was removed.
    EXPECT_EQ(mgr.GetNodeCount(), 3u);
    // NextId reports the next id without taking it, which is why both calls give 4.
    EXPECT_EQ(mgr.NextId(0), 4);
    EXPECT_EQ(mgr.NextId(0), 4);
}

TEST(NodeMgr, NewNodesGetNormalisedNames) {
    struct Case {
        int32_t type;
        const char *method, *obfs, *protocol;
        const char *wantMethod, *wantObfs, *wantProtocol;  // wantMethod null: refused
    } cases[] = {
        {kNodeShadowsocks, "AES-256-CFB", "HTTP_SIMPLE", "Auth_Chain_A", "AES-256-CFB", "HTTP_SIMPLE",
         "Auth_Chain_A"},
        {kNodeShadowsocks, "none", "", "", "none", "plain", "origin"},
        {kNodeShadowsocks, "rc4-md5", "obfs_unknown", "auth_x", "rc4-md5", "plain", "origin"},
        // An unknown cipher is refused rather than read as no encryption.
        {kNodeShadowsocks, "des-cbc", "", "", nullptr, "", ""},
        {kNodeShadowsocks, "", "", "", nullptr, "", ""},
        // A SOCKS node carries no cipher.
        {kNodeSocks5, "des-cbc", "", "", "none", "plain", "origin"},
    };
    CNodeMgr mgr;
    int32_t nextId = 0;
    // For Shadowsocks, a known method, obfs and protocol are kept with their case. An empty or
    // unknown obfs becomes "plain", and an empty or unknown protocol becomes "origin". A SOCKS
    // node's method is replaced by "none", whatever it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // The spaces around the host show that AddNode trims it.
        CNodeDescription d = Socks(" h.example ", 8388);
        d.type = c.type;
        d.method = c.method;
        d.obfs = c.obfs;
        d.protocol = c.protocol;
        CNodeInfo* node = mgr.AddNode(0, d);
        if (!c.wantMethod) {
            EXPECT_EQ(node, nullptr);
            EXPECT_EQ(mgr.NextId(0), nextId) << "a refused node takes no id";
            continue;
        }
        // Four cases are accepted, so nextId ends at 4 and the built node below takes id 4.
        ++nextId;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->host, "h.example");
        EXPECT_EQ(node->method, c.wantMethod);
        EXPECT_EQ(node->obfs, c.wantObfs);
        EXPECT_EQ(node->protocol, c.wantProtocol);
        EXPECT_EQ(node->source, 0);
    }
    // A built node (a link's, the service's) keeps its source.
    auto* built = new CNodeInfo(CNodeDescription{});
    built->source = 2;
    built->method = "bogus";
    EXPECT_EQ(mgr.AddNodeInfo(built), built);
    EXPECT_EQ(built->id, nextId);
    // Unlike the Shadowsocks node below, this node is not refused; its method is replaced by
    // "none".
    EXPECT_EQ(built->method, "none");
    EXPECT_TRUE(built->IsFromService());
    EXPECT_EQ(mgr.AddNodeInfo(nullptr), nullptr);
    auto* shadowsocks = new CNodeInfo(CNodeDescription{});
    shadowsocks->type = kNodeShadowsocks;
    shadowsocks->method = "bogus";
    EXPECT_EQ(mgr.AddNodeInfo(shadowsocks), nullptr);  // and deleted
    // Only built advanced the counter; the refused node took no id.
    EXPECT_EQ(mgr.NextId(0), nextId + 1);
}

TEST(NodeMgr, UpdateNodeRewritesSettingsAndClearsTraffic) {
    struct Case {
        const char* newHost;
        const char* wantHost;
        bool keepsAddress;
    } cases[] = {
        {"A.EXAMPLE", "A.EXAMPLE", true},  // same host in another case
        {"b.example", "b.example", false},
        {"  ", "a.example", true},  // empty after trimming: host kept
    };
    // Each case uses a fresh manager, so the node always has id 0 and host a.example.
    for (const Case& c : cases) {
        CNodeMgr mgr;
        CNodeInfo* node = mgr.AddNode(0, Socks("a.example", 1080));
        // The resolved address, host info, traffic and latency are set first, so the test can see
        // which of them the update clears.
        node->SetResolvedAddress("192.0.2.1");
        node->hostInfo1 = "x";
        node->AddSentBytes(10);
        node->AddReceivedBytes(20);
        node->latencyMs = 7;
        CNodeDescription d = Socks(c.newHost, 1081);
        d.type = kNodeShadowsocks;
        d.method = "not-a-cipher";  // stored as given
        d.protocol = "auth_chain_a";
        d.obfsParam = "p";
        // UpdateNode returns the same object, rewritten in place.
        EXPECT_EQ(mgr.UpdateNode(node->id, d), node) << c.newHost;
        EXPECT_EQ(node->host, c.wantHost);
        // A host equal to the old one ignoring case, or one that is blank after trimming, keeps
        // the resolved address and hostInfo1. A different host clears both.
        EXPECT_EQ(node->GetResolvedAddress(), c.keepsAddress ? "192.0.2.1" : "") << c.newHost;
        EXPECT_EQ(node->hostInfo1, c.keepsAddress ? "x" : "");
        // GetConnectAddress gives the resolved address while one is set, and the host otherwise.
        EXPECT_EQ(node->GetConnectAddress(), c.keepsAddress ? "192.0.2.1" : c.wantHost);
        EXPECT_EQ(node->port, 1081);
        EXPECT_EQ(node->type, kNodeShadowsocks);
        EXPECT_EQ(node->method, "not-a-cipher");
        EXPECT_EQ(node->protocol, "auth_chain_a");
        EXPECT_EQ(node->obfsParam, "p");
        // The traffic counters and latency are reset on every update, whatever the host.
        EXPECT_EQ(node->sentBytes.load(), 0.0);
        EXPECT_EQ(node->receivedBytes.load(), 0.0);
        EXPECT_EQ(node->latencyMs.load(), 0u);
        EXPECT_EQ(node->id, 0);
        // An id that has no node yields nullptr.
        EXPECT_EQ(mgr.UpdateNode(5, d), nullptr);
    }
}

TEST(NodeMgr, CurrentNodeMoves) {
    CNodeMgr mgr;
    // With no nodes the current id is -1 and SelectFirstNode returns 0. Setting id 0 is then
    // ignored, because no node has it.
    EXPECT_EQ(mgr.GetCurrentNodeId(), -1);
    EXPECT_EQ(mgr.SelectFirstNode(), 0);
    mgr.SetCurrentNodeId(0);
    EXPECT_EQ(mgr.GetCurrentNodeId(), -1);  // no node yet
    CNodeInfo* a = mgr.AddNode(0, Socks("a", 1));
    CNodeInfo* b = mgr.AddNode(2, Socks("b", 2));
    // With nodes present, SelectFirstNode returns 1 and makes the first node, a, current.
    EXPECT_EQ(mgr.SelectFirstNode(), 1);
    EXPECT_EQ(mgr.GetCurrentNode(), a);
    mgr.SetCurrentNode(b);
    EXPECT_EQ(mgr.GetCurrentNodeId(), b->id);
    // An unknown id, -1 and a null node are all ignored, so b stays current.
    mgr.SetCurrentNodeId(7);
    mgr.SetCurrentNodeId(-1);
    mgr.SetCurrentNode(nullptr);
    EXPECT_EQ(mgr.GetCurrentNodeId(), b->id);
    // Removing the current node leaves its id until something validates.
    EXPECT_TRUE(mgr.RemoveNode(b->id));
    EXPECT_EQ(mgr.GetCurrentNodeId(), b->id);
    // GetCurrentNode finds no node for the stale id and returns nullptr.
    EXPECT_EQ(mgr.GetCurrentNode(), nullptr);
    // Validation sees that the id has no node and resets it to -1.
    mgr.ValidateCurrentNode();
    EXPECT_EQ(mgr.GetCurrentNodeId(), -1);

    CNodeInfo* c = mgr.AddNode(2, Socks("c", 3));
    mgr.SetCurrentNode(a);
    mgr.RemoveNodes(1);  // service nodes only: a stays, and so does currentId
    // c, added with source 2, is gone from the list, but its object stays readable.
    EXPECT_EQ(mgr.GetNodeList(), std::vector<CNodeInfo*>{a});
    EXPECT_EQ(mgr.GetCurrentNodeId(), a->id);
    EXPECT_EQ(c->host, "c");
    // RemoveNodes(0) removes every node and also clears the current id.
    mgr.RemoveNodes(0);
    EXPECT_EQ(mgr.GetNodeCount(), 0u);
    EXPECT_EQ(mgr.GetCurrentNodeId(), -1);
    // Clearing when nothing is current keeps -1.
    mgr.ClearCurrentNode();
    EXPECT_EQ(mgr.GetCurrentNodeId(), -1);
}

TEST(NodeMgr, TotalTrafficAndItsDisplay) {
    CNodeMgr mgr;
    CNodeInfo* a = mgr.AddNode(0, Socks("a", 1));
    CNodeInfo* b = mgr.AddNode(0, Socks("b", 1));
    a->AddSentBytes(600);
    b->AddReceivedBytes(1000);
    a->AddSentBytes(400);
    // a sent 600 + 400 bytes and b received 1000, which gives 2000.
    EXPECT_EQ(mgr.GetTotalTraffic(), 2000);
    std::wstring text;
    mgr.ShowTotalTraffic(text);
    // 2000 × 1.5 = 3000 bytes, and 3000 / 1024 ≈ 2.93, shown with a K suffix.
    EXPECT_EQ(text, L"2.93 K");  // shown as one and a half times the count
    // ResetAllTraffic zeroes every node's traffic, and zero is shown as "0 B" with no decimals.
    mgr.ResetAllTraffic();
    EXPECT_EQ(mgr.GetTotalTraffic(), 0);
    mgr.ShowTotalTraffic(text);
    EXPECT_EQ(text, L"0 B");
}

TEST(NodeMgr, AddNodeFromLinkTakesTheParsedNode) {
    CNodeMgr mgr;
    // A link that does not parse yields nullptr and takes no id, so the parsed node below gets 0.
    EXPECT_EQ(mgr.AddNodeFromLink("ss://nothing-here"), nullptr);
    CNodeInfo* node = mgr.AddNodeFromLink("ss://rc4-md5:pw@h.example:8388");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->id, 0);
    EXPECT_EQ(node->source, 0);
    // The node can be found by its id; an id never handed out reports no node.
    EXPECT_EQ(mgr.FindNode(0), node);
    EXPECT_TRUE(mgr.NodeExists(0));
    EXPECT_FALSE(mgr.NodeExists(1));
}

TEST(GetAuthData, GivesTheRelaysSharedStateWithAFreshClient) {
    // GetAuthData returns one shared object, the same one CAuthData::Current reports, and each
    // call draws a new client_id into it.
    CAuthData* first = GetAuthData();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CAuthData::Current(), first);
    // A fresh client id each time; two equal draws in a row would be a
    // one-in-four-billion coincidence, so three calls must show a change.
    uint32_t a = first->client_id.load();
    uint32_t b = GetAuthData()->client_id.load();
    uint32_t c = GetAuthData()->client_id.load();
    EXPECT_TRUE(a != b || b != c);
    // Repeated calls keep returning that same object.
    EXPECT_EQ(GetAuthData(), first);
}

}  // namespace
