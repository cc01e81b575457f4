// The connect, from the worker's start to "Connected!" or its undo: the
// mode's check and the relay, then the TUN modes' steps (ConnectTapMode.cpp)
// or the web-browser modes' (here: the node is tested and the system proxy
// points at the HTTP front). Success sets kConnected and tells the window;
// a failure stops the engine, takes the TUN's address back and leaves the
// state kDisconnected, through the disconnect's own give-back list
// (GiveBack.cpp), so the two cannot drift apart.
//
// Each step that changes the machine runs through LayUnlessCancelled: under
// the disconnect lock, and only while the action is not cancelled (checked
// under the lock, so a connect held between its own check and the lock
// lays nothing after a give-back). The last step looks once more before
// the connection counts as made (MarkConnected), so a signal during it
// cancels the connect too. A helper program that timed out is not started
// again in the same connect's steps (platform/process/HungHelpers.h).
#include "netcontrol/ConnectionController.h"

#include <cstdio>
#include <functional>
#include <memory>

#include "catalogue/NodeMgr.h"
#include "foundation/Translate.h"
#include "netcontrol/ProxyModeMgr.h"
#include "platform/process/HungHelpers.h"

int CConnectionController::DoConnect() {
    // A helper that does not answer costs this connect its time once. The
    // round ends with the connect's steps: no give-back, this connect's
    // undo included, ever skips a helper for an earlier time-out.
    platform::HelperRound helpers;
    m_udpEnabled.store(1);
    m_ipv6Open = false;
    m_ipv6OpenTo.clear();
    m_ipv6NotKnown = nullptr;
    int r = 0;
    CProxyModeItem* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    if (mode == nullptr) {
        ShowBoxAndStatus("Proxy mode error");
    } else if (LayUnlessCancelled(machine_step::kRelay, [&] {
                   m_system->RelayEnable();
                   m_connectedHttpMode.store(mode->IsHttpMode());
               })) {
        r = mode->IsHttpMode() ? ConnectHttpMode() : ConnectTapMode();
    }
    if (r != 0) {
        SetStatusTextUtf8("Connected!");
        if (m_ipv6Open) SetStatusTextUtf8("IPv6 is not refused: IPv6 traffic leaves outside the tunnel.");
        if (!m_ipv6OpenTo.empty()) {
            // The message is translated, the networks are not.
            char text[400];
            std::snprintf(
                text, sizeof text,
                Translate("IPv6 is not refused to %s: IPv6 traffic there leaves outside the tunnel."),
                m_ipv6OpenTo.c_str());
            SetStatusTextRaw(text);
        }
        if (m_ipv6NotKnown != nullptr) SetStatusTextUtf8(m_ipv6NotKnown);
        if (m_view != nullptr) {
            m_view->ShowStatePicture(true);
            m_view->UpdateConnectButton();
            m_view->EnableConnectButton(true);
            m_view->EnableAccountButton(true);
            m_view->UpdateStatusLine();
            m_view->OnConnectedHide();
        }
        return r;
    }
    helpers.End();
    // The disconnect's own give-back: a give-back that ran meanwhile has
    // undone all of it already.
    std::string stays;
    if (GiveBack(&stays)) SayNotGivenBack(stays);
    if (m_view != nullptr) {
        m_view->UpdateConnectButton();
        m_view->EnableControls(true);
        m_view->ShowStatePicture(false);
    }
    return 0;
}

bool CConnectionController::LayUnlessCancelled(const char* what, const std::function<void()>& step) {
    std::lock_guard<std::mutex> hold(m_disconnectMutex);
    if (Cancelled()) return false;
    CGiveBackRecord::Step running(what);
    step();
    return true;
}

bool CConnectionController::MarkConnected() {
    m_system->FlushDnsCache();
    // A signal during the last step cancels the connect before it counts as
    // made: the connect's undo gives back what the step laid.
    if (Cancelled()) return false;
    // A connected smart DNS runs on past the disconnect (it answers on
    // 127.0.0.1 only, and the resolver file no longer names it then): only
    // a connect that does not get here takes it back.
    m_record.MarkGivenBack(kLaidSmartDns);
    SetConnectionState(kConnected);
    return true;
}

bool CConnectionController::CheckModeAndNode(CProxyModeItem** mode, CNodeInfo** node) {
    *mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    if (*mode == nullptr) {
        ShowBoxAndStatus("Proxy mode error");
        return false;
    }
    *node = CNodeMgr::GetInstance()->GetCurrentNode();
    if (*node == nullptr) {
        ShowBoxAndStatus("You have not purchased any packages yet, can not start proxy engine.");
        return false;
    }
    if ((*node)->IsUnderMaintenance()) {
        ShowBoxAndStatus(
            "The server node you selected is now undergoing maintenance, please select another server node.",
            "The server node you selected is now undergoing maintenance.");
        return false;
    }
    return true;
}

int CConnectionController::ConnectHttpMode() {
    CProxyModeItem* mode = nullptr;
    CNodeInfo* node = nullptr;
    if (!CheckModeAndNode(&mode, &node)) return 0;
    if (m_system->IsHttpFrontStarted() == 0) {
        ShowBoxAndStatus("HTTP is not started.");
        return 0;
    }
    std::unique_ptr<INodeTester> tester = m_system->CreateTester(node);
    m_system->RelaySetCurrentNode(node);
    SetStatusTextUtf8("Testing TCP connection for current node...");
    if (Cancelled() || tester == nullptr || !tester->Test(node, 0)) {
        SetStatusTextUtf8("TCP connection test has failed, please switch a new node and try agian.");
        return 0;
    }
    bool connected = false;
    bool laid = LayUnlessCancelled(machine_step::kProxy, [&] {
        m_record.MarkLaid(kLaidProxy);
        m_system->ChangeSystemProxy(mode->type == CProxyModeItem::kWebSkipChinese ? 1 : 0);
        connected = MarkConnected();
    });
    return laid && connected ? 1 : 0;
}
