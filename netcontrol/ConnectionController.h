// CConnectionController: connect, disconnect and the TAP driver actions of
// the main window, without the window. It holds the connection state, the
// TAP adapter count, the UDP-enabled flag, the relay port and the route
// manager, and runs each action on a worker thread of its own, one action
// at a time: each worker is joined by the next one and by the destructor.
//
// What it touches: the settings object, the node manager's current node,
// the proxy-mode manager's current mode, the DNS manager, the additional
// routes, the relay (through IConnectionSystem and RelaySetRouteManager),
// its own route manager and the message-box sink. The view and the system
// are borrowed and must outlive the controller.
//
// From Connect to "Connected!": Connect checks the adapter, node and mode and
// starts the worker, which fires "Before Connect" and runs DoConnect. A TAP
// mode (ConnectTapMode) then: checks the default route, starts smart DNS
// when chosen, loads the mode's rules, resolves the node, tests TCP and
// (unless off or impossible) UDP through it, gives the TUN its address,
// gateway and DNS, tells the relay the node, starts the engine, waits for
// the address to show, sets metrics and adds the host routes (node, DNS
// servers), the mode's routes and the user's routes. IPv6 is refused while
// connected (the tunnel carries IPv4 only), in the kernel's packet filter
// and by routes; where the filter's table cannot be laid the log says so
// once and the routes alone refuse. A refusal not in force stops nothing,
// as no failed route add does, but the log and the status line after
// "Connected!" say that IPv6 leaves outside the tunnel, or to which
// networks another program's routes still carry it (and the log, while the
// routes alone refuse, each such network that comes or goes later).
// An HTTP mode tests the node and points the system proxy at the HTTP front
// instead. Success sets kConnected and fires "After Connect"; a failure
// stops the engine, takes the TUN's address back and leaves the state
// kDisconnected.
//
// Entry points (Connect, Disconnect, ReinstallDriver, Wait) are called from
// one thread (the UI thread or a tool's main); the Do* sequences and the
// route and DNS steps run on the worker, or on the caller for DoDisconnect
// at exit. No entry point waits for a worker but Wait: each new worker
// joins the one before it. A Disconnect while a connect runs cancels the
// connect at its next step or during the adapter wait; the disconnect's
// worker joins it, then disconnects.
//
// Every step that changes the machine (the TUN's address and DNS, smart
// DNS, the engine, metrics, the routes and the IPv6 refusal, the system
// proxy) and every step that gives it back runs under one lock, a connect's
// only while its action is not cancelled (checked under the lock, so a
// connect held between its own check and the lock lays nothing after a
// give-back); the last step looks once more before the connection counts
// as made, so a signal during it cancels the connect too. No view call
// happens under that lock: a give-back at the program's end waits for the
// machine's steps only. Lines a step says there (a helper that timed out,
// a resolver file left alone) go through platform/text/LineOutput, which never
// waits for the terminal or pipe. A failed connect takes back under the
// same lock whatever it laid (routes, the engine, the TUN's address and
// resolver file, smart DNS with its configuration, the IPv6 refusal, the
// system proxy), through the disconnect's own give-back list
// (kGiveBackList), so the two cannot drift apart: what was laid decides
// each step. A give-back keeps IPv6 refused until the last: the IPv4
// routes, the TUN's address and the resolver file go first. The step
// running under the lock is named for the end's line (UnfinishedAtEnd).
// Each give-back step marks given back only what its answer says went (each
// route's delete, the TUN's address, the resolver file or resolvectl's
// revert, smart DNS, the system proxy, the IPv6 refusal); the rest stays
// marked as laid (LeftAtEnd), and the disconnect names it after
// "Disconnected!", a failed connect after its own last line. A helper program that timed out is not started
// again in the same connect's steps (platform/process/HungHelpers.h); every give-back tries each helper anew.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "netcontrol/ConnectionSystem.h"
#include "netcontrol/ConnectionView.h"
#include "netcontrol/GiveBackAnswer.h"
#include "netcontrol/RouterMgr.h"

class CNodeInfo;
class CProxyModeItem;

class CConnectionController {
public:
    enum Action { kActionConnect = 0, kActionDisconnect = 2, kActionReinstallDriver = 3 };
    enum State { kDisconnected = 0, kConnecting = 1, kDisconnecting = 2, kConnected = 3 };

    // The tunnel's addresses are in TunnelAddresses.h.
    static constexpr int kUdpgwPort = 7300;

    // system null: the real one.
    CConnectionController(IConnectionView* view, IConnectionSystem* system = nullptr);
    ~CConnectionController();
    CConnectionController(const CConnectionController&) = delete;
    CConnectionController& operator=(const CConnectionController&) = delete;

    // Starts the relay (port 0: the first free from 16666) and the HTTP
    // front, hands the relay the route manager, loads additional routes and
    // events, and when no TAP adapter is known installs the driver (worker
    // action 3) unless installDriver is false. False when the relay could
    // not start.
    bool StartLocalServices(bool installDriver);

    // The window's commands: each returns false when the state refuses it.
    // Connect takes the node and mode already made current.
    bool Connect();
    bool Disconnect();
    bool ReinstallDriver();
    // Joins the running action, if any.
    void Wait();
    // Asks the running action to stop at its next step (a connect then
    // undoes what it did); Wait still joins it. For a window that must not
    // block its own thread while the action may ask it for a message box.
    void Cancel() { m_cancel.Set(); }
    // True while an action (or one chained behind it) has not ended.
    bool IsWorkerRunning() const { return m_workersRunning.load() > 0; }

    // Worker dispatch of one action code (events around connect and
    // disconnect); runs on the worker.
    void OnWorkerRun(int action);

    int DoConnect();
    int ConnectHttpMode();
    int ConnectTapMode();
    int DoDisconnect();
    // For the end of a process whose UI thread cannot run the disconnect:
    // cancels every controller's running action and gives back what its
    // connection changed (routes, IPv6 refusal, TUN address and resolver
    // file, system proxy) on the calling thread, without the view, after a
    // disconnect or a connect step running elsewhere has ended; a connect
    // lays nothing after it. True when any was connected or connecting. Any
    // thread; it may wait as long as the step it waits for.
    static bool GiveBackAtEnd();
    // What connections of this process laid and have not given back yet,
    // named for a line ("routes, the resolver file"); empty when nothing.
    // Never waits: for the end that cannot wait for GiveBackAtEnd.
    static std::string LeftAtEnd();
    // The machine step running now under a disconnect lock, with the
    // helper programs that run for it ("the TUN's address and the resolver
    // file (resolvectl revert)"); empty when none. Never waits.
    static std::string UnfinishedAtEnd();
    int UninstallOldDrivers();
    int InstallDriver();
    // Latency, address and country of a node (null: nothing); blocking.
    static void ResolveNodeInfo(CNodeInfo* node);

    bool InitRouteManager();
    // The wide form parses once; a text that is no dotted IPv4 adds nothing.
    void AddHostRoute(const std::wstring& address);
    void AddHostRoute(Ipv4Address address);
    void AddProxyIpHostRoute(const std::string& address);
    bool HasHostRoute(const std::wstring& address);
    void AddDnsHostRoutes(int udpEnabled);
    void AddUserRoutes();

    // Connection state (any thread).
    State GetConnectionState() const { return m_connectionState.load(); }
    void SetConnectionState(State state);
    bool IsConnected() const { return GetConnectionState() == kConnected; }
    int64_t GetConnectTime() const { return m_connectTime.load(); }
    int GetTapAdapterCount() const { return m_tapAdapterCount.load(); }
    void SetTapAdapterCount(int count) { m_tapAdapterCount.store(count); }

    int GetUdpEnabled() const { return m_udpEnabled.load(); }
    int GetRelayPort() const { return m_relayPort; }
    void SetRelayPort(int port) { m_relayPort = port; }
    COrvexRouteMgr& GetRouteManager() { return m_routeMgr; }

    // Status line and message box with the translation of an English id.
    void SetStatusTextUtf8(const char* msgid);
    void SetStatusTextRaw(const std::string& utf8);
    void ShowBox(const char* msgid);
    void ShowBoxAndStatus(const char* msgid) { ShowBoxAndStatus(msgid, msgid); }
    void ShowBoxAndStatus(const char* boxMsgid, const char* statusMsgid);

private:
    // What a connect lays on the machine, for the give-back and LeftAtEnd.
    enum Laid : unsigned {
        kLaidAddress = 1u << 0,   // the TUN's address, gateway route and metric
        kLaidResolver = 1u << 1,  // the TUN's DNS servers: the resolver file
        kLaidRoutes = 1u << 2,
        kLaidIpv6 = 1u << 3,  // the refusal's routes and packet-filter table
        kLaidProxy = 1u << 4,
        kLaidSmartDns = 1u << 5,  // our resolver and what it wrote, until connected
    };

    void StartWorker(int action);
    void JoinWorker();
    // A controller that is going, or whose machine was given back at the
    // end, cancels whatever runs on it, whoever resets the cancel flag.
    bool Cancelled() const { return m_cancel.IsSet() || m_stopping.load(); }
    // Runs a step that changes the machine under the disconnect lock, unless
    // the action was cancelled (false then, the step not run): a give-back
    // either waits for the step or the step sees its cancel and lays nothing.
    // `what` names the step while it runs (UnfinishedAtEnd). No view call
    // inside a step.
    bool Lay(const char* what, const std::function<void()>& step);
    // The rest under the disconnect lock.
    void MarkLaid(unsigned kinds);
    void MarkGivenBack(unsigned kinds);
    // The kinds given back when the answer says they went; else they stay.
    void MarkByAnswer(unsigned kinds, GiveBackAnswer answer);
    // The connect's last step: the connection counts from here, unless the
    // action was cancelled meanwhile (false then).
    bool MarkConnected();
    void ApplyDnsToTapAdapter();
    // The give-back: the disconnect's and a failed connect's undo alike,
    // under the disconnect lock; false when there was nothing to undo (a
    // give-back ran already). *stays names what a step could not give back
    // (empty: nothing).
    bool GiveBack(std::string* stays);
    // One step of the give-back list: the Laid kinds that make it run (0:
    // every give-back runs it), and the step. Each step marks given back
    // only what its answer says went.
    struct GiveBackStep {
        unsigned laid;
        void (CConnectionController::*run)();
    };
    static const GiveBackStep kGiveBackList[];
    void RestoreSystemProxy();
    void GiveBackRoutes();
    // The engine, and the relay's record of the bypass routes it asked for
    // (the routes went with ours): a next connect lays them afresh.
    void StopEngine();
    // The TUN's address and its DNS servers, each marked by its answer.
    void GiveBackAddress();
    // Stops smart DNS and removes what its start wrote; laid only by a
    // connect that did not finish.
    void StopSmartDns();
    // The unreachable IPv6 routes and our packet-filter table: after
    // everything else of the machine's.
    void GiveBackIpv6Refusal();
    void DisableRelay();
    void FlushDnsCache();
    // "Not given back: ..." after the give-back's last line.
    void SayNotGivenBack(const std::string& stays);
    // The kinds' names for a line ("routes, the resolver file").
    static std::string LaidNames(unsigned kinds);
    // The current mode and node, or false once the reason has been shown.
    bool CheckModeAndNode(CProxyModeItem** mode, CNodeInfo** node);
    bool TestExitAddress(INodeTester* tester, CNodeInfo* node, std::string* exit);
    void AddDnsPresetRoutes(const struct DnsPresetRecord* preset, bool throughTunnel);
    // The disconnect; without the view when `view` is false.
    int DisconnectSequence(bool view);

    IConnectionView* m_view;
    CConnectionSystem m_realSystem;
    IConnectionSystem* m_system;

    std::atomic<State> m_connectionState{kDisconnected};
    std::atomic<int64_t> m_connectTime{0};
    std::atomic<int> m_tapAdapterCount{0};
    std::atomic<int> m_udpEnabled{0};
    int m_relayPort = 0;
    COrvexRouteMgr m_routeMgr;
    bool m_routeMgrRegistered = false;

    // How the running or last connect reached the network: a disconnect
    // undoes that, whatever mode is current by then.
    std::atomic<bool> m_connectedHttpMode{false};
    // Set when this attempt's IPv6 refusal failed, or names the networks
    // it leaves open ("2a00::/12").
    bool m_ipv6Open = false;
    std::string m_ipv6OpenTo;

    // Held by every step that changes the machine or gives it back: the
    // connect's, its failure's undo, the disconnect's and the give-back's.
    // Nothing that may wait on the display or a terminal runs under it.
    std::mutex m_disconnectMutex;
    unsigned m_laid = 0;       // Laid bits, with m_disconnectMutex
    std::mutex m_workerMutex;  // serialises starting and joining the worker
    std::thread m_worker;
    std::atomic<int> m_workersRunning{0};
    CCancelFlag m_cancel;
    std::atomic<bool> m_stopping{false};  // set by the destructor: no worker clears m_cancel again
};
