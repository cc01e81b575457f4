// The usage of larkmoor-smartdns.
#pragma once

#include <string>

// Both flags are optional, and each takes one value; a flag given without its value is a usage
// error.
inline const std::string kSmartDnsSynopsis =
    "usage: larkmoor-smartdns [--folder DIR] [--conf-dir DIR]\n"
    "   or: larkmoor-smartdns --help\n";

// main applies the defaults: this program's folder for the templates, and the controller's own
// configuration folder when --conf-dir is absent.
inline const std::string kSmartDnsDetails =
    "Runs smart DNS (Debian's unbound as this program's child, answering on 127.0.0.1:53)\n"
    "as a connect does, and prints \"smart dns running\", or \"smart dns failed: WHY\" and exits\n"
    "1; on SIGINT or SIGTERM it stops the resolver. Runs as root.\n"
    "  --folder DIR          the program folder whose unbound/ holds the templates\n"
    "                        (default: this program's folder)\n"
    "  --conf-dir DIR        where the generated resolver files go\n"
    "                        (default /etc/unbound/larkmoor)\n"
    "The forwarders are the deployment values smartdns_forwarder_* and\n"
    "smartdns_zone_forwarder_*.\n";
