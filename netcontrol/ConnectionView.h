// IConnectionView: what the connection controller asks of the window that
// shows the connection: the status line, the buttons, the state pictures
// and the UDP notice. The main window implements it; a program without a
// window prints or ignores the calls.
//
// Every call may come from the controller's worker thread; an
// implementation that owns widgets must hand the call to its own thread
// without waiting for it there (the worker may be blocked in a message box
// the UI thread shows). Message boxes do not go through this interface but
// through the platform's message-box sink.
#pragma once

#include <string>

class IConnectionView {
public:
    virtual ~IConnectionView() = default;

    // The status line; the text is already translated.
    virtual void SetStatusText(const std::wstring& text) = 0;
    // "CONNECT" or "DISCONNECT" by the controller's connection state.
    virtual void UpdateConnectButton() {}
    virtual void EnableConnectButton(bool /*enable*/) {}
    virtual void EnableAccountButton(bool /*enable*/) {}
    // Node and mode selectors and the node buttons, with the connect and
    // account buttons.
    virtual void EnableControls(bool /*enable*/) {}
    // Before a worker action runs.
    virtual void ShowConnectingPicture() {}
    virtual void ShowStatePicture(bool /*connected*/) {}
    // Tray icon and tooltip.
    virtual void UpdateStatusLine() {}
    // After a successful connect (may hide the window to the tray).
    virtual void OnConnectedHide() {}
    virtual void ShowUdpOffNotice() {}
    virtual void HideUdpOffNotice() {}
};
