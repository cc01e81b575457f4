#include "platform/Ipv6RejectTable.h"

#include <arpa/inet.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

using Bytes = std::array<uint8_t, 16>;

struct Network {
    Bytes address{};
    int prefix = 0;
    friend bool operator==(const Network&, const Network&) = default;
};

Network Masked(const Bytes& address, int prefix) {
    Network n{address, prefix};
    for (int bit = prefix; bit < 128; ++bit) n.address[size_t(bit / 8)] &= uint8_t(~(0x80u >> (bit % 8)));
    return n;
}

bool Inside(const Network& n, const Network& outer) {
    return outer.prefix <= n.prefix && Masked(n.address, outer.prefix).address == outer.address;
}

// Reached whatever the tunnel does: loopback, link-local, multicast.
const Network kAlwaysReached[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfe, 0x80}, 10},
    {{0xff}, 8},
};

std::string Text(const Network& n) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, n.address.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(n.prefix);
}

std::string TableName() { return std::string("ip6 ") + kOurIpv6TableName; }

// Creating before deleting makes the delete succeed when there was none,
// so one text serves the first lay, a replacement and the removal.
std::string RemovalText() { return "add table " + TableName() + "\ndelete table " + TableName() + "\n"; }

void AppendChain(std::string* text, const char* hook, const std::vector<Network>& reached) {
    *text += "    chain ";
    *text += hook;
    *text += " {\n        type filter hook ";
    *text += hook;
    *text += " priority filter; policy accept;\n";
    for (const Network& n : reached) *text += "        ip6 daddr " + Text(n) + " accept\n";
    *text +=
        "        meta l4proto tcp reject with tcp reset\n"
        "        reject with icmpv6 type no-route\n"
        "    }\n";
}

// libnftables' first error line, without its "Error: " lead.
std::string FirstErrorLine(const char* buffer) {
    std::string text = buffer != nullptr ? buffer : "";
    text = text.substr(0, text.find('\n'));
    size_t error = text.find("Error: ");
    if (error != std::string::npos) text = text.substr(error + 7);
    return text.empty() ? "nf_tables refused the table" : text;
}

// libnftables keeps no state we rely on between contexts, but its parser
// and caches are not known to be safe from two threads at once.
std::mutex g_nftLock;

bool RunTransaction(const std::string& text, std::string* failure) {
    std::lock_guard<std::mutex> hold(g_nftLock);
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx == nullptr) {
        if (failure != nullptr) *failure = "libnftables could not start";
        return false;
    }
    // Nothing goes to our standard output or error: the caller tells.
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    int rc = nft_run_cmd_from_buffer(ctx, text.c_str());
    if (rc != 0 && failure != nullptr) *failure = FirstErrorLine(nft_ctx_get_error_buffer(ctx));
    nft_ctx_free(ctx);
    return rc == 0;
}

}  // namespace

std::string Ipv6RejectTableText(const std::vector<Address6Info>& ownAddresses) {
    std::vector<Network> reached(std::begin(kAlwaysReached), std::end(kAlwaysReached));
    for (const Address6Info& a : ownAddresses) {
        Network n = Masked(a.address, a.prefix);
        bool known = std::any_of(std::begin(kAlwaysReached), std::end(kAlwaysReached),
                                 [&](const Network& always) { return Inside(n, always); }) ||
                     std::find(reached.begin(), reached.end(), n) != reached.end();
        if (!known) reached.push_back(n);
    }
    std::string text = RemovalText() + "table " + TableName() + " {\n";
    AppendChain(&text, "output", reached);
    AppendChain(&text, "forward", reached);
    text += "}\n";
    return text;
}

std::string Ipv6RejectTableRemovalText() { return RemovalText(); }

bool LayIpv6RejectTable(std::string* failure) {
    std::vector<Address6Info> own;
    Netlink nl;
    int rc = nl.IsOpen() ? nl.DumpAddresses6(&own) : -EBADF;
    // Without the machine's addresses the table would cut its own links.
    if (rc != 0) {
        if (failure != nullptr) *failure = std::string("the IPv6 addresses are unknown: ") + strerror(-rc);
        return false;
    }
    return RunTransaction(Ipv6RejectTableText(own), failure);
}

bool RemoveIpv6RejectTable(std::string* failure) { return RunTransaction(RemovalText(), failure); }

}  // namespace platform
