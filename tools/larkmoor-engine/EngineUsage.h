// The usage of larkmoor-engine.
#pragma once

#include <string>

// main checks only that --adapter and --socks are present; giving --socks-user moves start_engine
// onto the path that passes the credentials.
inline const std::string kEngineSynopsis =
    "usage: larkmoor-engine --adapter NAME --socks 127.0.0.1:PORT [--udpgw 127.0.0.1:PORT]\n"
    "       [--socks-user U --socks-password P]\n"
    "   or: larkmoor-engine --help\n";

// The addresses here are written out, while the engine takes them from tunnel's constants, so a
// change to those constants needs the same change here.
inline const std::string kEngineDetails =
    "Runs the packet engine on a TUN device (as root) with the system's own addresses\n"
    "(adapter 10.198.75.60/24, stack 10.198.75.61) and prints \"engine running\"; on\n"
    "SIGINT or SIGTERM it stops. SIGUSR1 prints \"engine counts: name=value ...\" (also\n"
    "printed at exit).\n"
    "  --adapter NAME        the TUN device's alias (the connection name, e.g. \"ORVEX 1\")\n"
    "  --socks HOST:PORT     the SOCKS5 server every TCP flow goes to (the relay)\n"
    "  --udpgw HOST:PORT     the udpgw server UDP goes to, over one more SOCKS5 connection\n"
    "                        (without it UDP is not carried)\n"
    "  --socks-user U --socks-password P   the SOCKS5 user name and password (RFC 1929)\n"
    "LARKMOOR_TUN_OFFLOADS=0 refuses the device's offloads, =tso also takes TSO packets\n"
    "(a start through sudo or pkexec drops every LARKMOOR_* variable).\n";
