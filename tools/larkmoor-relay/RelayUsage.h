// The usage of larkmoor-relay.
#pragma once

#include <string>

#include "tools/common/NodeFlagsHelp.h"

// Printed both by --help and, after the reason, by each usage error in main.
inline const std::string kRelaySynopsis =
    "usage: larkmoor-relay NODE FLAGS [--folder DIR] [--http-front] [--tun-mtu MTU]\n"
    "   or: larkmoor-relay --link LINK [--folder DIR]\n"
    "   or: larkmoor-relay --login EMAIL [--folder DIR]   (password on standard input)\n"
    "   or: larkmoor-relay --help\n";

// A function rather than a constant because it joins the shared NodeFlagsHelp text between the
// description and the options, making the details part of --help.
inline std::string RelayDetails() {
    // The range given for --tun-mtu is the one main checks before sizing the udpgw replies from
    // it.
    return "Runs the local SOCKS4/4a/5 relay on 127.0.0.1 against one node and prints\n"
           "\"relay listening on 127.0.0.1:PORT\"; on SIGINT or SIGTERM it stops and prints the\n"
           "node's totals \"sent=N received=N\". The relay's port is open to every local user.\n"
           "\n" +
           NodeFlagsHelp() +
           "  --login EMAIL         log in to the service (deployment value service_api_base) and\n"
           "                        take the account's first node\n"
           "\n"
           "Options:\n"
           "  --folder DIR          register the node catalogue with this program folder\n"
           "                        (DIR/config/localhost.ini and the SSR subscription list);\n"
           "                        root's own, with every folder and link on its way\n"
           "  --http-front          also run the HTTP proxy front, printing\n"
           "                        \"http front listening on 127.0.0.1:PORT\"\n"
           "  --tun-mtu MTU         the MTU of the engine's TUN device when not 1500 (68 to 65535)\n";
}
