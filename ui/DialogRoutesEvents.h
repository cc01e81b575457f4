// The additional-routes and events management dialogs. Both write their
// manager's file after every change. A route name resolves on the job
// runner (ui/RouteForm.h) with a copy of the text; its answer is posted to
// the dialog, which stores it on the UI thread. While "Wait..." shows the
// dialog refuses to close, so an answer always finds it. UI thread only.
#pragma once

#include <memory>
#include <string>

#include "ui/NodeComboBoxes.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/SkinEdit.h"
#include "ui/platform/ListControls.h"
#include "ui/skin/SkinDialog.h"

constexpr UINT WM_ROUTE_RESOLVED = WM_USER + 2350;

class CDialogAdditionalRouteMgr : public CSkinDialog {
public:
    explicit CDialogAdditionalRouteMgr(CWnd* parent);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override {}
    void OnCancel() override;
    void FillList();
    bool IsResolving() const { return resolving_; }

private:
    void OnAdd();
    void OnDelete();
    void EnableInputs(bool enable);

    struct Answer;
    bool resolving_ = false;
    int pendingAction_ = 0;
    std::shared_ptr<Answer> answer_;
    CSkinEdit address_;
    CComboBoxVantleText action_;
    CSkinButton addButton_, deleteButton_;
    CListCtrl list_;
};

class CDialogEventsMgr : public CSkinDialog {
public:
    explicit CDialogEventsMgr(CWnd* parent);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override {}
    void FillList();

private:
    CComboBoxVantleText eventType_, actionType_;
    CSkinEdit param_;
    CSkinButton addButton_, deleteButton_;
    CListCtrl list_;
};
