// Engine control: argument handling, start-up on the caller's thread, the
// engine thread with its reactor, and teardown at the end of that thread.
#include "engine/tun2socks/tun2socks.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/base/BLog.h"
#include "engine/system/BConnector.h"
#include "engine/system/BSignal.h"
#include "engine/system/BTime.h"
#include "engine/tcpip/tcpip_ctx.h"
#include "engine/tun2socks/Tun2SocksEngine.h"
#include "foundation/TextHelpers.h"
#include "foundation/ThreadGuard.h"
#include "platform/process/CrashSignals.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_tun2socks

#define PROGRAM_NAME "tun2socks"
#define PROGRAM_VERSION "1.999.130"
// The fast timer runs every tick, and tcp_timer_handler runs the slow timer on every other tick,
// that is every 500 ms.
#define TCP_TIMER_INTERVAL_MS 250
#define UDPGW_CONNECTION_BUFFER_SIZE 8

// A global with static storage, so running and started read 0 before the first start.
tun2socks_engine g_t2s;

namespace {

// Serialises the entry points: a stop issued during a start waits for it.
std::mutex g_control_lock;
// Guards the reactor against a stop that comes while the engine thread is
// already tearing down on its own (signal, device error): the stop must not
// wake a reactor whose descriptors are being closed and may be reused.
std::mutex g_reactor_lock;
// True from just before the engine thread is created until the thread's loop has returned;
// tun2socks_stop calls BReactor_Quit only while this is set.
bool g_reactor_live = false;
pthread_t g_engine_thread;
// Keeps a thread that ended by itself joinable until the next start or a waiting stop joins it.
bool g_engine_thread_joinable = false;
// The running engine's udpgw packet limit, for whoever starts the relay's
// side of the tunnel; 0 without a udpgw client.
std::atomic<int> g_udpgw_max_packet{0};

void sleep_ms(long ms)
{
    // Splits milliseconds into seconds and nanoseconds; for example, 1500 becomes {1, 500000000}.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Heap copies keep the options valid after the caller's strings are gone; free_arguments releases
// them.
char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

void free_arguments(void)
{
    tun2socks_options &o = g_t2s.options;
    char **strings[] = {&o.tundev,        &o.netif_ipaddr,      &o.netif_netmask,
                        &o.netif_ip6addr, &o.socks_server_addr, &o.username,
                        &o.password,      &o.password_file,     &o.udpgw_remote_server_addr};
    for (char **s : strings) {
        // Each pointer is reset after freeing, so the next start begins from nulls.
        free(*s);
        *s = nullptr;
    }
}

void print_help(void)
{
    // Lists the full option set, though this entry point takes only a subset of it.
    static const char *const options[] = {
        "[--help]",
        "[--version]",
        "[--logger <stdout>]",
        "[--loglevel <0-5/none/error/warning/notice/info/debug>]",
        "[--channel-loglevel <channel-name> <0-5/none/error/warning/notice/info/debug>] ...",
        "[--tundev <name>]",
        "--netif-ipaddr <ipaddr>",
        "--netif-netmask <ipnetmask>",
        "--socks-server-addr <addr>",
        "[--netif-ip6addr <addr>]",
        "[--username <username>]",
        "[--password <password>]",
        "[--password-file <file>]",
        "[--append-source-to-username]",
        "[--udpgw-remote-server-addr <addr>]",
        "[--udpgw-max-connections <number>]",
        "[--udpgw-connection-buffer-size <number>]",
        "[--udpgw-transparent-dns]",
    };
    printf("Usage:\n    %s\n", PROGRAM_NAME);
    for (const char *line : options) {
        printf("        %s\n", line);
    }
    printf("Address format is a.b.c.d:port (IPv4) or [addr]:port (IPv6).\n");
}

int parse_arguments(const char *tundev, const char *netif_ipaddr, const char *netif_netmask,
                    const char *socks_server_addr, const char *username, const char *password,
                    const char *udpgw_remote_server_addr, int udpgw_transparent_dns)
{
    // Fills the options from the call's arguments plus fixed defaults. A per-channel level of -1
    // means that channel uses the global loglevel of 4. The function returns 0 at the first
    // missing required value, and the caller frees the copies.
    tun2socks_options &o = g_t2s.options;
    o.help = 0;
    o.version = 0;
    o.logger = 1;
    o.loglevel = 4;
    for (int &level : o.loglevels) {
        level = -1;
    }
    o.tundev = dup_or_null(tundev);
    o.netif_ipaddr = dup_or_null(netif_ipaddr);
    o.netif_netmask = dup_or_null(netif_netmask);
    o.netif_ip6addr = nullptr;
    o.socks_server_addr = dup_or_null(socks_server_addr);
    o.username = dup_or_null(username);
    o.password = dup_or_null(password);
    o.password_file = nullptr;
    o.append_source_to_username = 0;
    o.udpgw_remote_server_addr = dup_or_null(udpgw_remote_server_addr);
    o.udpgw_max_connections = 1000;
    o.udpgw_connection_buffer_size = UDPGW_CONNECTION_BUFFER_SIZE;
    o.udpgw_transparent_dns = udpgw_transparent_dns;

    if (!o.netif_ipaddr) {
        fprintf(stderr, "--netif-ipaddr is required\n");
        return 0;
    }
    if (!o.netif_netmask) {
        fprintf(stderr, "--netif-netmask is required\n");
        return 0;
    }
    if (!o.socks_server_addr) {
        fprintf(stderr, "--socks-server-addr is required\n");
        return 0;
    }
    if (o.username && !o.password && !o.password_file) {
        fprintf(stderr, "username given but password not given\n");
        return 0;
    }
    if (o.username && o.password && o.password_file) {
        fprintf(stderr, "--password and --password-file cannot both be given\n");
        return 0;
    }
    return 1;
}

// Turns the option strings into addresses. Both netif addresses must be IPv4, the IPv6 one is only
// validated, and the SOCKS auth list is built.
int process_arguments(void)
{
    tun2socks_options &o = g_t2s.options;
    if (!BIPAddr_Resolve(o.netif_ipaddr, &g_t2s.netif_ipaddr)) {
        BLog(BLOG_ERROR, "[%s] netif ipaddr: BIPAddr_Resolve failed", __func__);
        return 0;
    }
    if (g_t2s.netif_ipaddr.type != BADDR_TYPE_IPV4) {
        BLog(BLOG_ERROR, "[%s] netif ipaddr: must be an IPv4 address", __func__);
        return 0;
    }
    if (!BIPAddr_Resolve(o.netif_netmask, &g_t2s.netif_netmask)) {
        BLog(BLOG_ERROR, "[%s] netif netmask: BIPAddr_Resolve failed", __func__);
        return 0;
    }
    if (g_t2s.netif_netmask.type != BADDR_TYPE_IPV4) {
        BLog(BLOG_ERROR, "[%s] netif netmask: must be an IPv4 address", __func__);
        return 0;
    }
    if (o.netif_ip6addr) {
        BIPAddr ip6;
        if (!BIPAddr_Resolve(o.netif_ip6addr, &ip6) || ip6.type != BADDR_TYPE_IPV6) {
            BLog(BLOG_ERROR, "[%s] netif ip6addr: incorrect", __func__);
            return 0;
        }
    }
    if (!BAddr_Parse2(o.socks_server_addr, &g_t2s.socks_server_addr)) {
        BLog(BLOG_ERROR, "[%s] socks server addr: BAddr_Parse2 failed", __func__);
        return 0;
    }
    // "No authentication" is always the first method offered; a username adds a second method.
    g_t2s.socks_auth_info[0] = BSocksClient_auth_none();
    g_t2s.socks_num_auth_info = 1;
    if (o.username) {
        const char *password = o.password;
        if (o.password_file) {
            // The product never passes a password file; the option exists
            // only in the argument set the engine shares with its usage text.
            BLog(BLOG_ERROR, "[%s] failed to read password file", __func__);
            return 0;
        }
        g_t2s.socks_auth_info[1] =
            BSocksClient_auth_password(o.username, strlen(o.username), password, strlen(password));
        g_t2s.socks_num_auth_info = 2;
    }
    if (o.udpgw_remote_server_addr && !BAddr_Parse2(o.udpgw_remote_server_addr, &g_t2s.udpgw_remote_server_addr)) {
        BLog(BLOG_ERROR, "[%s] remote udpgw server addr: BAddr_Parse2 failed", __func__);
        return 0;
    }
    return 1;
}

void tcp_timer_handler(void *)
{
    BLog(BLOG_DEBUG, "[%s] TCP timer", __func__);
    // Rearms first, so the next tick is scheduled before the stack timers run.
    BReactor_SetTimer(&g_t2s.ss, &g_t2s.tcp_timer);
    tcp_fasttmr();
    // Ticks 0, 1, 2 and 3 run the slow timer on 0 and 2. The uint8_t wraps from 255 to 0, which
    // keeps the alternation.
    uint8_t tick = g_t2s.tcp_timer_mod4++;
    if (tick % 2 == 0) {
        tcp_slowtmr();
    }
}

// Runs on the engine thread as a pending job once the loop starts. A failure ends the loop through
// tun2socks_terminate, which is what the start's one-second wait watches for.
void lwip_init_job_hadler(void *)
{
    BLog(BLOG_DEBUG, "[%s] lwip init", __func__);
    ip4_addr addr = {g_t2s.netif_ipaddr.ipv4};
    ip4_addr mask = {g_t2s.netif_netmask.ipv4};
    // No gateway; the interface itself is made the default.
    ip4_addr gw = {0};
    tcp_pcb *pcb = nullptr;
    if (!netif_add(&g_t2s.the_netif, &addr, &mask, &gw, netif_init_func, netif_input_func)) {
        BLog(BLOG_ERROR, "[%s] netif_add failed", __func__);
        goto fail;
    }
    g_t2s.have_netif = 1;
    netif_set_up(&g_t2s.the_netif);
    g_t2s.the_netif.flags |= NETIF_ANY_DEST_TCP;
    netif_set_default(&g_t2s.the_netif);

    pcb = tcp_new();
    if (!pcb) {
        BLog(BLOG_ERROR, "[%s] tcp_new failed", __func__);
        goto fail;
    }
    if (tcp_bind_to_netif(pcb, "ho0") != E_OK) {
        BLog(BLOG_ERROR, "[%s] tcp_bind_to_netif failed", __func__);
        tcp_close(pcb);
        goto fail;
    }
    // On failure the pcb that was not listened on is closed before giving up.
    g_t2s.listener = tcp_listen(pcb);
    if (!g_t2s.listener) {
        BLog(BLOG_ERROR, "[%s] tcp_listen failed", __func__);
        tcp_close(pcb);
        goto fail;
    }
    tcp_accept(g_t2s.listener, listener_accept_func);
    return;
fail:
    // Ends the loop, and teardown_after_loop then releases whatever was set up so far.
    tun2socks_terminate();
}

// Runs on the engine thread from the reactor; it quits with code 1 as the device error path does.
void signal_handler(void *)
{
    BLog(BLOG_NOTICE, "[%s] termination requested", __func__);
    tun2socks_terminate();
}

void device_error_handler(void *)
{
    BLog(BLOG_ERROR, "[%s] device error", __func__);
    tun2socks_terminate();
}

// Teardown steps shared by the engine thread and a start whose thread could
// not be created: everything from the listener on, in reverse order of set-up.
void teardown_after_loop(void)
{
    // Clients go first because they hold pcbs and SOCKS clients that rely on the stack and the
    // reactor freed below.
    while (!LinkedList1_IsEmpty(&g_t2s.tcp_clients)) {
        client_abort_first();
    }
    if (g_t2s.listener) {
        tcp_close(g_t2s.listener);
        g_t2s.listener = nullptr;
    }
    if (g_t2s.have_netif) {
        netif_remove(&g_t2s.the_netif);
        g_t2s.have_netif = 0;
    }
    BReactor_RemoveTimer(&g_t2s.ss, &g_t2s.tcp_timer);
    free(g_t2s.device_write_buf);
    g_t2s.device_write_buf = nullptr;
    BPending_Free(&g_t2s.lwip_init_job);
    // The udpgw client exists only when an address was configured, matching the condition used at
    // start.
    if (g_t2s.options.udpgw_remote_server_addr) {
        SocksUdpGwClient_Free(&g_t2s.udpgw_client);
        g_udpgw_max_packet.store(0);
    }
    SinglePacketBuffer_Free(&g_t2s.device_read_buffer);
    PacketPassInterface_Free(&g_t2s.device_read_interface);
    BTap_Free(&g_t2s.device);
    BSignal_Finish();
    BReactor_Free(&g_t2s.ss);
    free(g_t2s.password_file_contents);
    g_t2s.password_file_contents = nullptr;
    BLog(BLOG_NOTICE, "exiting");
    BLog_Free();
    // Runs last because the check above still reads the options.
    free_arguments();
}

void *tun2socks_thread_proc(void *)
{
    platform::ScopedAltSignalStack altStack;
    // Releases the start's wait loop.
    g_t2s.started.store(1, std::memory_order_release);
    RunGuarded("engine", [] { BReactor_Exec(&g_t2s.ss); });
    {
        // Cleared under the lock before teardown, so a concurrent tun2socks_stop cannot quit a
        // reactor that is being freed.
        std::lock_guard<std::mutex> guard(g_reactor_lock);
        g_reactor_live = false;
    }
    teardown_after_loop();
    // Cleared only after teardown, so a waiting stop returns after everything is released.
    g_t2s.running.store(0, std::memory_order_release);
    return nullptr;
}

void join_finished_engine_thread(void)
{
    if (g_engine_thread_joinable) {
        pthread_join(g_engine_thread, nullptr);
        g_engine_thread_joinable = false;
    }
}

// A null string becomes an empty string.
std::string narrow(const wchar_t *text) { return text ? WideToUtf8String(text) : std::string(); }

}  // namespace

void tun2socks_terminate(void)
{
    BLog(BLOG_NOTICE, "[%s] tearing down", __func__);
    // Quits with code 1, unlike the 0 used by tun2socks_stop.
    g_t2s.quitting = 1;
    BReactor_Quit(&g_t2s.ss, 1);
}

int tun2socks_start(const char *tundev, const char *netif_ipaddr, const char *netif_netmask,
                    const char *socks_server_addr, const char *username, const char *password,
                    const char *udpgw_remote_server_addr, int udpgw_transparent_dns)
{
    // Returns 1 while an engine runs, without touching it.
    if (g_t2s.running.load(std::memory_order_acquire)) {
        return 1;
    }
    // A thread that ended on its own (device error) is joined before reuse.
    join_finished_engine_thread();
    BLog_Init();
    if (!parse_arguments(tundev, netif_ipaddr, netif_netmask, socks_server_addr, username, password,
                         udpgw_remote_server_addr, udpgw_transparent_dns)) {
        BLog(BLOG_NOTICE, "[%s] Failed to parse arguments", __func__);
        print_help();
        free_arguments();
        return 0;
    }
    BLog(BLOG_INFO, "[%s] %s %s", "print_version", PROGRAM_NAME, PROGRAM_VERSION);
    // A per-channel level of 0 or more wins; otherwise the global level is used. For example, if
    // all channels are -1 and loglevel is 4, every channel gets level 4.
    for (int channel = 0; channel < BLOG_NUM_CHANNELS; channel++) {
        int level = g_t2s.options.loglevels[channel] >= 0 ? g_t2s.options.loglevels[channel] : g_t2s.options.loglevel;
        if (level >= 0) {
            BLog_SetChannelLoglevel(channel, level);
        }
    }
    BLog(BLOG_NOTICE, "[%s] initializing %s %s %s", __func__, "Larkmoor", PROGRAM_NAME, PROGRAM_VERSION);

    g_t2s.password_file_contents = nullptr;
    int device_mtu = 0;
    if (!process_arguments()) {
        BLog(BLOG_ERROR, "[%s] Failed to process arguments", __func__);
        goto fail0;
    }
    if (!BNetwork_GlobalInit()) {
        BLog(BLOG_ERROR, "[%s] BNetwork_GlobalInit failed", __func__);
        goto fail0;
    }
    // Control blocks left from an earlier run (TIME_WAIT) are released here
    // rather than abandoned.
    tcpip_ctx_reset(tcpip_current);
    BTime_Init();
    if (!BReactor_Init(&g_t2s.ss)) {
        BLog(BLOG_ERROR, "[%s] BReactor_Init failed", __func__);
        goto fail0;
    }
    g_t2s.quitting = 0;
    if (!BSignal_Init(&g_t2s.ss, signal_handler, nullptr)) {
        BLog(BLOG_ERROR, "[%s] BSignal_Init failed", __func__);
        goto fail1;
    }
    if (!BTap_Init(&g_t2s.device, &g_t2s.ss, g_t2s.options.tundev, device_error_handler, nullptr, 1)) {
        BLog(BLOG_ERROR, "[%s] BTap_Init failed", __func__);
        goto fail2;
    }
    device_mtu = BTap_GetMTU(&g_t2s.device);
    PacketPassInterface_Init(&g_t2s.device_read_interface, device_mtu, device_read_handler_send, nullptr,
                             BReactor_PendingGroup(&g_t2s.ss));
    if (!SinglePacketBuffer_Init(&g_t2s.device_read_buffer, BTap_GetOutput(&g_t2s.device), &g_t2s.device_read_interface,
                                 BReactor_PendingGroup(&g_t2s.ss))) {
        BLog(BLOG_ERROR, "[%s] SinglePacketBuffer_Init failed", __func__);
        goto fail3;
    }
    if (g_t2s.options.udpgw_remote_server_addr) {
        // The UDP MTU and the frame limit are both derived from the device MTU; the frame limit
        // must lie between 0 and 65535.
        g_t2s.udp_mtu = udpgw_device_udp_mtu(device_mtu);
        int frame_mtu = udpgw_engine_max_packet(device_mtu);
        if (frame_mtu < 0 || frame_mtu > 65535) {
            BLog(BLOG_ERROR, "[%s] device MTU is too large for UDP", __func__);
            goto fail4;
        }
        if (!SocksUdpGwClient_Init(&g_t2s.udpgw_client, g_t2s.udp_mtu, UDPGW_CONNECTION_BUFFER_SIZE,
                                   g_t2s.socks_server_addr, g_t2s.socks_auth_info, g_t2s.socks_num_auth_info,
                                   g_t2s.udpgw_remote_server_addr, &g_t2s.ss, nullptr, udpgw_client_handler_received)) {
            BLog(BLOG_ERROR, "[%s] SocksUdpGwClient_Init failed", __func__);
            goto fail4;
        }
        g_udpgw_max_packet.store(frame_mtu);
    }
    // Queued now and run when the loop starts, so the netif and the listener are created on the
    // engine thread.
    BPending_Init(&g_t2s.lwip_init_job, BReactor_PendingGroup(&g_t2s.ss), lwip_init_job_hadler, nullptr);
    BPending_Set(&g_t2s.lwip_init_job);
    // Allocates at least one byte, even when the device reports an MTU of 0.
    g_t2s.device_write_buf = (uint8_t *)malloc(device_mtu > 0 ? (size_t)device_mtu : 1);
    if (!g_t2s.device_write_buf) {
        BLog(BLOG_ERROR, "[%s] BAlloc failed", __func__);
        goto fail5;
    }
    BTimer_Init(&g_t2s.tcp_timer, TCP_TIMER_INTERVAL_MS, tcp_timer_handler, nullptr);
    BReactor_SetTimer(&g_t2s.ss, &g_t2s.tcp_timer);
    // These must be set before the thread starts, because teardown_after_loop reads them whichever
    // way the loop ends.
    g_t2s.have_netif = 0;
    g_t2s.listener = nullptr;
    LinkedList1_Init(&g_t2s.tcp_clients);
    g_t2s.num_clients = 0;

    BLog(BLOG_NOTICE, "entering event loop");
    g_t2s.running.store(1, std::memory_order_release);
    // A previous run leaves started at 1, so it is cleared here before the wait below.
    g_t2s.started.store(0, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(g_reactor_lock);
        g_reactor_live = true;
    }
    // The reactor never ran, so teardown happens on this thread.
    if (pthread_create(&g_engine_thread, nullptr, tun2socks_thread_proc, nullptr) != 0) {
        g_reactor_live = false;
        teardown_after_loop();
        g_t2s.running.store(0, std::memory_order_release);
        return 1;
    }
    g_engine_thread_joinable = true;
    while (!g_t2s.started.load(std::memory_order_acquire)) {
        sleep_ms(1);
    }
    // Give the stack's set-up job time to fail: a start that ends within
    // this second reports the engine as not running.
    for (int waited = 0; waited < 1000 && g_t2s.running.load(std::memory_order_acquire); waited++) {
        sleep_ms(1);
    }
    BLog(BLOG_INFO, "[%s] module started %s", __func__, g_t2s.running.load(std::memory_order_acquire) ? "YES" : "NO");
    return 1;

fail5:
    BPending_Free(&g_t2s.lwip_init_job);
    if (g_t2s.options.udpgw_remote_server_addr) {
        SocksUdpGwClient_Free(&g_t2s.udpgw_client);
    }
fail4:
    SinglePacketBuffer_Free(&g_t2s.device_read_buffer);
fail3:
    PacketPassInterface_Free(&g_t2s.device_read_interface);
    BTap_Free(&g_t2s.device);
fail2:
    BSignal_Finish();
fail1:
    BReactor_Free(&g_t2s.ss);
fail0:
    g_udpgw_max_packet.store(0);
    free(g_t2s.password_file_contents);
    g_t2s.password_file_contents = nullptr;
    BLog(BLOG_NOTICE, "exiting");
    BLog_Free();
    free_arguments();
    g_t2s.running.store(0, std::memory_order_release);
    return 1;
}

// Asks the loop to quit only while the reactor is live. Without wait it returns at once and leaves
// the thread for a later join. With wait it polls running and then joins.
void tun2socks_stop(uint8_t wait)
{
    {
        std::lock_guard<std::mutex> guard(g_reactor_lock);
        if (g_reactor_live) {
            BReactor_Quit(&g_t2s.ss, 0);
        }
    }
    if (wait) {
        while (g_t2s.running.load(std::memory_order_acquire)) {
            sleep_ms(1);
        }
    }
    if (wait) {
        join_finished_engine_thread();
    }
}

uint8_t tun2socks_is_running(void) { return g_t2s.running.load(std::memory_order_acquire); }

int IsTun2SocksRunning(void) { return tun2socks_is_running() ? 1 : 0; }

// 0 when no udpgw client is running.
int Tun2SocksUdpgwMaxPacket(void) { return g_udpgw_max_packet.load(); }

// Serialised with StopTun2Socks by g_control_lock. The first pointer argument and the third
// integer are ignored.
int StartTun2Socks(const wchar_t *, const wchar_t *adapter_name, int, const wchar_t *socks_host, int socks_port,
                   int udp_enabled, const wchar_t *adapter_address, const wchar_t *stack_address,
                   const wchar_t *adapter_network, const wchar_t *netmask, const wchar_t *udpgw_host, int udpgw_port)
{
    std::lock_guard<std::mutex> guard(g_control_lock);
    if (IsTun2SocksRunning()) {
        return 1;
    }
    // Joins five fields with colons; the netmask appears in this string and is also used as the
    // netif netmask.
    std::string device = "tap0901:" + narrow(adapter_name) + ":" + narrow(adapter_address) + ":" +
                         narrow(adapter_network) + ":" + narrow(netmask);
    std::string netif_ip = narrow(stack_address);
    std::string netif_mask = narrow(netmask);
    std::string socks = narrow(socks_host) + ":" + std::to_string(socks_port);
    // Always built, but passed only when udp_enabled is set.
    std::string udpgw = narrow(udpgw_host) + ":" + std::to_string(udpgw_port);
    tun2socks_start(device.c_str(), netif_ip.c_str(), netif_mask.c_str(), socks.c_str(), nullptr, nullptr,
                    udp_enabled ? udpgw.c_str() : nullptr, 0);
    // Reports the state after the start's one-second wait, so a stack set-up failure within that
    // second reads as 0.
    return IsTun2SocksRunning();
}

void StopTun2Socks(void)
{
    std::lock_guard<std::mutex> guard(g_control_lock);
    // Waits until the engine thread has finished teardown and has been joined.
    tun2socks_stop(1);
}
