// The packet engine's control interface: one engine per process, started
// and stopped by network control. The engine opens the TUN device, runs its
// own TCP/IP stack and hands every TCP flow to a SOCKS5 server (the local
// relay) and, optionally, every UDP datagram to a udpgw server through it.
// StartTun2Socks/StopTun2Socks may be called from any thread; they are
// serialised against each other, so a stop issued during a start takes
// effect once the start has finished.
#pragma once
#include <stdint.h>

// Arguments 1 and 3 are never read. Returns 1 when the engine runs.
int StartTun2Socks(const wchar_t *unused1, const wchar_t *adapter_name, int unused3, const wchar_t *socks_host,
                   int socks_port, int udp_enabled, const wchar_t *adapter_address, const wchar_t *stack_address,
                   const wchar_t *adapter_network, const wchar_t *netmask, const wchar_t *udpgw_host, int udpgw_port);
// Returns once the engine thread has finished its teardown.
void StopTun2Socks(void);
int IsTun2SocksRunning(void);
// The largest udpgw packet the running engine reads, set by its device's
// MTU at the start: the relay must frame no longer reply. 0 while the
// engine runs without a udpgw server or does not run.
int Tun2SocksUdpgwMaxPacket(void);

// The engine's own control functions. Strings may be null. tun2socks_start
// returns 0 only when the arguments are refused; whether the engine runs is
// told by tun2socks_is_running.
int tun2socks_start(const char *tundev, const char *netif_ipaddr, const char *netif_netmask,
                    const char *socks_server_addr, const char *username, const char *password,
                    const char *udpgw_remote_server_addr, int udpgw_transparent_dns);
void tun2socks_stop(uint8_t wait);
uint8_t tun2socks_is_running(void);
