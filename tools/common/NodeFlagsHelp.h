// What the shared node flags (NodeFlags.h) and --link take, for the usage of
// the tools that read them. The names come from the relay's own tables, so
// the text lists exactly what a node may carry.
#pragma once

#include <string>
#include <vector>

#include "relay/ciphers/NameTables.h"

// The names after a flag's column, as lines of at most 88 characters.
inline std::string UsageNameList(const std::vector<std::string>& names) {
    const std::string indent(24, ' ');
    std::string text, line = indent;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string item = names[i] + (i + 1 < names.size() ? "," : "");
        if (line.size() > indent.size() && line.size() + 1 + item.size() > 88) {
            text += line + "\n";
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + item;
    }
    return text + line + "\n";
}

inline std::string NodeFlagsHelp() {
    std::vector<std::string> ciphers, protocols, obfs;
    for (int i = 0; CipherNameTable[i][0] != '\0'; ++i) ciphers.emplace_back(CipherNameTable[i]);
    for (int i = 0; !ProtocolNameTable[i].name.empty(); ++i) protocols.push_back(ProtocolNameTable[i].name);
    for (int i = 0; !ObfsNameTable[i].name.empty(); ++i) obfs.push_back(ObfsNameTable[i].name);
    return "The node:\n"
           "  --type N              3 HTTP (accepted, but the relay has no HTTP client: nothing\n"
           "                        passes, a connect ends at its TCP test), 4 SOCKS 4/4a,\n"
           "                        5 SOCKS 5, 6 Shadowsocks or ShadowsocksR\n"
           "  --host H --port P     the node's name or IPv4 address and its port\n"
           "  --user U              SOCKS 5 user name (with --password), SOCKS 4 user id\n"
           "  --password W          SOCKS 5 or Shadowsocks password\n"
           "  --method M            Shadowsocks cipher, one of:\n" +
           UsageNameList(ciphers) +
           "  --protocol P          ShadowsocksR protocol (default origin: plain Shadowsocks):\n" +
           UsageNameList(protocols) +
           "  --protocol-param X    the protocol's parameter\n"
           "  --obfs O              ShadowsocksR obfuscation (default plain):\n" +
           UsageNameList(obfs) +
           "  --obfs-param Y        the obfuscation's parameter\n"
           "  --link LINK           the node from an ss://, ssr:// or vrel:// link instead of the flags\n";
}
