// CConnectionController: connect, disconnect and the TUN driver's actions
// of the main window, without the window. It holds the connection state,
// the TAP adapter count, the UDP-enabled flag, the relay port, the route
// manager and the record of what the connection laid, and runs each action
// on a worker thread of its own, one action at a time: each worker is
// joined by the next one and by the destructor.
//
// What it touches: the settings object, the node manager's current node,
// the proxy-mode manager's current mode, the DNS manager, the additional
// routes, the relay (through IConnectionSystem and RelaySetRouteManager),
// its own route manager and the message-box sink. The view and the system
// are borrowed and must outlive the controller.
//
// Its code, a file a subject:
//   ConnectionCommands.cpp  the window's commands and the worker that runs them
//   ConnectSequence.cpp     the connect from start to "Connected!" or its undo,
//                           the web-browser modes, the lock each step takes
//   ConnectTapMode.cpp      the TUN modes' connect, step by step
//   ConnectRoutes.cpp       the routes and DNS servers a connect lays
//   GiveBack.cpp            the disconnect and the give-back, at the end too
//   GiveBackRecord.h        what was laid and not given back; what the end reads
//   DriverActions.cpp       the TUN driver's install and removal
// A node's latency, address and country need no controller: catalogue/NodeLookup.h.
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
// proxy) and every step that gives it back runs under one lock, the
// disconnect lock, a connect's only while its action is not cancelled. No
// view call happens under that lock: a give-back at the program's end
// waits for the machine's steps only. Lines a step says there (a helper
// that timed out, a resolver file left alone) go through
// platform/text/LineOutput, which never waits for the terminal or pipe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "netcontrol/ConnectionSystem.h"
#include "netcontrol/ConnectionView.h"
#include "netcontrol/GiveBackRecord.h"
#include "netcontrol/RouterMgr.h"

class CNodeInfo;
class CProxyModeItem;
struct NetworkSettings;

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

    // The connect (ConnectSequence.cpp, ConnectTapMode.cpp).
    int DoConnect();
    int ConnectHttpMode();
    int ConnectTapMode();

    // The routes and DNS of a connection (ConnectRoutes.cpp).
    bool InitRouteManager();
    // The wide form parses once; a text that is no dotted IPv4 adds nothing.
    void AddHostRoute(const std::wstring& address);
    void AddHostRoute(Ipv4Address address);
    void AddProxyIpHostRoute(const std::string& address);
    bool HasHostRoute(const std::wstring& address);
    void AddDnsHostRoutes(int udpEnabled);
    void AddUserRoutes();

    // The disconnect and the give-back (GiveBack.cpp).
    int DoDisconnect();
    // For the end of a process whose UI thread cannot run the disconnect:
    // cancels every controller's running action and gives back what its
    // connection changed (routes, IPv6 refusal, TUN address and resolver
    // file, system proxy) on the calling thread, without the view, after a
    // disconnect or a connect step running elsewhere has ended; a connect
    // lays nothing after it. True when any was connected or connecting. Any
    // thread; it may wait as long as the step it waits for. What stays is
    // CGiveBackRecord::LeftAtEnd's.
    static bool GiveBackAtEnd();

    // The TUN driver (DriverActions.cpp).
    int UninstallOldDrivers();
    int InstallDriver();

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
    // The TUN the running or last connect laid on, its index and name
    // together (none before one was laid): the one link that is ours, for
    // the link check as for the give-back. Any thread; never waits for the
    // disconnect lock.
    std::optional<OurTun> LaidTun() const;

    // Status line and message box with the translation of an English id.
    void SetStatusTextUtf8(const char* msgid);
    void SetStatusTextRaw(const std::string& utf8);
    void ShowBox(const char* msgid);
    void ShowBoxAndStatus(const char* msgid) { ShowBoxAndStatus(msgid, msgid); }
    void ShowBoxAndStatus(const char* boxMsgid, const char* statusMsgid);

private:
    using enum CGiveBackRecord::Laid;

    static NetworkSettings& Net();
    void StartWorker(int action);
    void JoinWorker();
    // A controller that is going, or whose machine was given back at the
    // end, cancels whatever runs on it, whoever resets the cancel flag.
    bool Cancelled() const { return m_cancel.IsSet() || m_stopping.load(); }

    // The connect's (ConnectSequence.cpp, ConnectTapMode.cpp, ConnectRoutes.cpp).

    // Runs a step that changes the machine under the disconnect lock, unless
    // the action was cancelled (false then, the step not run): a give-back
    // either waits for the step or the step sees its cancel and lays nothing.
    // `what` names the step while it runs (CGiveBackRecord::Step). No view call
    // inside a step.
    bool LayUnlessCancelled(const char* what, const std::function<void()>& step);
    // The connect's last step: the connection counts from here, unless the
    // action was cancelled meanwhile (false then).
    bool MarkConnected();
    // The current mode and node, or false once the reason has been shown.
    bool CheckModeAndNode(CProxyModeItem** mode, CNodeInfo** node);
    bool TestExitAddress(INodeTester* tester, CNodeInfo* node, std::string* exit);
    void ApplyDnsToTapAdapter(const OurTun& tun);
    void AddDnsPresetRoutes(const struct DnsPresetRecord* preset, bool throughTunnel);

    // The give-back's (GiveBack.cpp).

    // Every live controller is in one set, for GiveBackAtEnd; a controller
    // leaves it before it is torn down, and so waits there for a give-back
    // that runs on it.
    void EnterLiveSet();
    void LeaveLiveSet();
    // The disconnect; without the view when `view` is false.
    int DisconnectSequence(bool view);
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
    // The resolver file: it needs no link nor any kernel answer, so it goes
    // first, before a lost answer could hold it back.
    void GiveBackResolverFile();
    // The engine, and the relay's record of the bypass routes it asked for
    // (the routes went with ours): a next connect lays them afresh.
    void StopEngine();
    // What the connect laid on its TUN (its gateway route and link state,
    // DNS set through resolvectl), by the link it laid on, each marked by
    // its answer.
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
    // it leaves open ("2a00::/12"), or the status line when where IPv6
    // leaves is not known.
    bool m_ipv6Open = false;
    std::string m_ipv6OpenTo;
    const char* m_ipv6NotKnown = nullptr;

    // Held by every step that changes the machine or gives it back: the
    // connect's, its failure's undo, the disconnect's and the give-back's.
    // Nothing that may wait on the display or a terminal runs under it.
    std::mutex m_disconnectMutex;
    CGiveBackRecord m_record;  // with m_disconnectMutex
    std::mutex m_workerMutex;  // serialises starting and joining the worker
    std::thread m_worker;
    std::atomic<int> m_workersRunning{0};
    CCancelFlag m_cancel;
    std::atomic<bool> m_stopping{false};  // set by the destructor: no worker clears m_cancel again
};
