// The usage of larkmoor-stack-echo.
#pragma once

#include <string>

// The five valued flags before the brackets are required, and main refuses to start without any
// one of them.
inline const std::string kStackEchoSynopsis =
    "usage: larkmoor-stack-echo --alias NAME --tun-addr A --tun-net N --tun-mask M --netif-ip IP\n"
    "       [--impair LOSS_PCT,REORDER_PCT,DELAY_MS] [--impair-inbound-only]\n"
    "   or: larkmoor-stack-echo --help\n";

// The trace file is opened for writing, replacing what it held, and is line-buffered. A file that
// cannot be opened silently leaves tracing off.
inline const std::string kStackEchoDetails =
    "Test tool: runs the user-space TCP/IP stack on a TUN device with an echo application\n"
    "on top: every TCP connection that reaches the device gets its bytes back, pings to\n"
    "the stack's address are answered. Runs as root.\n"
    "  --alias NAME          the TUN device's alias\n"
    "  --tun-addr A --tun-net N --tun-mask M   the device's address, network and mask\n"
    "  --netif-ip IP         the stack's own address\n"
    "  --impair L,R,D        loss and reordering in percent and a delay in ms, both ways\n"
    "  --impair-inbound-only impair only the device-to-stack direction\n"
    "LARKMOOR_STACK_TRACE=FILE writes one line per TCP packet.\n";
