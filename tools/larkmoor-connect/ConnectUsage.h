// The usage of larkmoor-connect, with what --type, --mode and --dns take.
#pragma once

#include <string>

#include "foundation/TextHelpers.h"
#include "netcontrol/DNSManager.h"
#include "tools/common/NodeFlagsHelp.h"

// The exit status of a run whose connection was lost while connected (our
// TUN or the local link down or gone) and given back whole.
inline constexpr int kConnectionLost = 3;

// The synopsis alone follows every usage error (Usage in main.cpp), and heads the --help text
// together with ConnectDetails. Either driver form sets driverOnly in main, so no node flags or
// --link are read, and the run stops after the start-up repair and the driver action.
inline const std::string kConnectSynopsis =
    "usage: larkmoor-connect (NODE FLAGS | --link LINK) [--folder DIR] [--mode N]\n"
    "       [--dns ID [--own-dns A,B]] [--no-udp] [--no-install] [--conf-dir DIR]\n"
    "   or: larkmoor-connect [--folder DIR] --install-driver | --remove-driver\n"
    "   or: larkmoor-connect --help\n";

// Built when called, not held as a constant, because the --dns list is read from CDNSManager's
// preset table and the node part from NodeFlagsHelp. The statuses it describes are those main
// returns: 1 from the end guard until a connect succeeds, then 0, kConnectionLost, or 1 when
// something stays.
inline std::string ConnectDetails() {
    // One line per preset, indented 24 spaces so the names line up under the column of the flag
    // descriptions, as UsageNameList does for the node's names.
    std::string presets;
    const DnsPresetRecord* table = CDNSManager::GetPresetTable();
    // The loop reads GetPresetCount entries of the table GetPresetTable returns, in table order.
    for (int i = 0, n = CDNSManager::GetPresetCount(); i < n; ++i) {
        // Each line starts with the preset's id and its English name, with wide text converted to
        // UTF-8 for the terminal; a preset with id 7 and two servers prints as "7 NAME (PRIMARY,
        // SECONDARY)".
        std::string line = "                        " + std::to_string(table[i].id) + " " +
                           WideToUtf8String(table[i].englishName);
        // Ids 0 and 1 get fixed wording instead of their stored servers: 0 is smart DNS through
        // unbound, and 1 takes its servers from --own-dns, which main splits at the first comma
        // into primary and secondary. Every other preset lists its primary server, and its
        // secondary only when that is not empty.
        if (table[i].id == 0)
            line += " (the local unbound resolver on 127.0.0.1, forwarding to smartdns_forwarder_*)";
        else if (table[i].id == 1)
            line += " (the servers of --own-dns A,B, dotted IPv4)";
        else
            line += " (" + WideToUtf8String(table[i].primary) +
                    (table[i].secondary.empty() ? "" : ", " + WideToUtf8String(table[i].secondary)) + ")";
        presets += line + "\n";
    }
    // kConnectionLost is inserted with std::to_string, so the printed status always matches what
    // main returns after a link loss.
    return "Connects this machine through one node as the program's CONNECT does, without a\n"
           "window, and disconnects on SIGINT (Ctrl-C), SIGTERM or SIGHUP; one during the\n"
           "connect cancels it. Ends within 5 seconds of the signal. Runs as root. Every status\n"
           "text is printed as \"status: TEXT\", every message box as \"box: TEXT\"; status 0\n"
           "only after a connect (and its disconnect) or a driver action that succeeded.\n"
           "While connected in a TUN mode, our TUN or the local link going down or away (seen\n"
           "within 3 seconds) disconnects it, with a line saying which before \"Disconnected!\";\n"
           "the status is then " +
           std::to_string(kConnectionLost) +
           ". Status 1 when anything of ours stays after the disconnect,\n"
           "or after any other failure.\n"
           "\n" +
           NodeFlagsHelp() +
           "\n"
           "The connect:\n"
           "  --folder DIR          the program folder: DIR/config (settings, dns.ini,\n"
           "                        additionalroute.ini, the saved resolver file), DIR/rules,\n"
           "                        DIR/unbound (smart DNS's templates: copy the program's\n"
           "                        unbound/ there for --dns 0) (default: this program's\n"
           "                        folder); it must exist and be root's own, with every\n"
           "                        folder and link on its way\n"
           "  --mode N              0 Global wide: all IPv4 traffic through the TUN (default)\n"
           "                        1 Web Browser only (Global): no TUN; the desktop's proxy\n"
           "                          setting points at the HTTP front on 127.0.0.1\n"
           "                        2 Web Browser only (Skip Chinese sites): as 1, the hosts of\n"
           "                          direct_site_patterns left direct\n"
           "                        3 and up: one mode per rule file DIR/rules/*.rules, in name\n"
           "                          order: only the networks it lists go through the TUN\n"
           "  --dns ID              the DNS servers while connected (default: the choice saved\n"
           "                        in DIR/config/dns.ini, else 0):\n" +
           presets +
           "  --own-dns A,B         the servers of --dns 1\n"
           "  --no-udp              carry no UDP through the node (DNS servers are reached directly)\n"
           "  --no-install          do not create the TUN device when none is known\n"
           "  --conf-dir DIR        where smart DNS writes its resolver files\n"
           "                        (default /etc/unbound/larkmoor)\n"
           "  --install-driver      create our TUN device (orvexN, alias \"ORVEX N\") and stop\n"
           "  --remove-driver       remove our TUN devices (then create one with --install-driver)\n"
           "Deployment values (node test sites, what-is-my-IP services, the resolver file) come\n"
           "from config/deployment.ini beside this program, or the file LARKMOOR_DEPLOYMENT_FILE\n"
           "names (a start through sudo or pkexec drops every LARKMOOR_* variable). A connect\n"
           "first fetches node_test_site_1 through the node: where that site cannot be reached,\n"
           "every connect ends \"TCP connection test has failed\".\n";
}
