// IDialogOpener: how the main window opens its modal dialogs, one call per
// dialog. Each call builds the dialog on its own stack with `parent`, runs
// it modally and hands back only what the main window acts on; the dialogs
// themselves change the managers and their files. The main window keeps an
// opener (MakeDialogOpener in normal runs, a recording one in its tests)
// and never includes the dialog classes for these commands.
//
// The node test window and the traffic panel are not modal: the main window
// holds them itself (ui/TestingCurrentNodeDlg.h, ui/DialogTraffic.h).
// UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

class CWnd;
class CNodeInfo;

// What an add or edit ended with.
struct NodeDialogResult {
    bool ok = false;        // the dialog ended with Save
    bool activate = false;  // "Add and activate it" / "Edit and activate it"
    int nodeId = -1;        // the node added or edited; -1 when none
};

class IDialogOpener {
public:
    virtual ~IDialogOpener() = default;

    virtual NodeDialogResult AddSocksNode(CWnd* parent) = 0;
    virtual NodeDialogResult AddSSRNode(CWnd* parent) = 0;
    // The SOCKS dialog for types other than 6, the SS/SSR one for type 6.
    virtual NodeDialogResult EditNode(CWnd* parent, CNodeInfo* node) = 0;
    // The number of nodes added (0 also when cancelled).
    virtual int BatchAddFromLinks(CWnd* parent) = 0;
    virtual void Settings(CWnd* parent) = 0;
    virtual void AdditionalRoutes(CWnd* parent) = 0;
    virtual void Events(CWnd* parent) = 0;
    // True when a subscription was added, edited or deleted.
    virtual bool SSRSubscriptions(CWnd* parent) = 0;
    // `lines` is a copy the caller took under its log's lock.
    virtual void ShowLogs(CWnd* parent, const std::vector<std::wstring>& lines) = 0;
    // True when the user accepted the cautions.
    virtual bool ShowCautions() = 0;
    virtual void About() = 0;
};

// The opener that runs the real dialogs.
std::unique_ptr<IDialogOpener> MakeDialogOpener();
