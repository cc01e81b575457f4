// The SSR subscription dialogs: the list with add, delete, edit and a proxy
// picked from the node list, and the edit dialog of one subscription (its
// state and changed flag are ui/SubscriptionRows.h's). UI thread only.
#pragma once

#include "ui/NodeComboBoxes.h"
#include "ui/SubscriptionRows.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/SkinEdit.h"
#include "ui/platform/ListControls.h"
#include "ui/skin/SkinDialog.h"

// Modal editor for one subscription; after DoModal returns IDOK, the owner reads the result
// through State() or the getters, and IsChanged tells whether anything was edited.
class CDialogEditSSRSubscription : public CSkinDialog {
public:
    CDialogEditSSRSubscription(const std::wstring& url, const std::wstring& group, int frequency,
                               const std::wstring& params, const std::string& proxyHost, int proxyPort,
                               CWnd* parent);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override;

    bool IsChanged() const { return state_.changed; }
    // The node picked in this dialog, as the edit state records it.
    CNodeInfo* GetProxyNode() const { return state_.chosen; }
    int GetFrequency() const { return state_.frequency; }
    const std::wstring& GetObfsParams() const { return state_.params; }
    // Copies the state's current proxy host and port into the two out-parameters.
    void GetProxy(std::string& host, int& port) const { host = state_.proxyHost, port = state_.proxyPort; }
    const SubscriptionEditState& State() const { return state_; }

private:
    // Shown read-only in the dialog; the URL and group cannot be edited here.
    std::wstring url_, group_;
    SubscriptionEditState state_;
    CComboBoxVantleText frequency_;
    CSkinEdit params_;
    CSkinButton saveButton_, selectButton_, removeButton_;
};

// Subscription list dialog; IsChanged tells the caller after DoModal whether any add, delete or
// edit was applied.
class CDialogSSRSubscriptions : public CSkinDialog {
public:
    explicit CDialogSSRSubscriptions(CWnd* parent);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override {}
    void FillList();
    int IsChanged() const { return changed_; }

private:
    void OnAdd();
    void OnDelete();
    void OnEdit();
    void ClearProxy();
    void AfterChange();

    // 0 until the first applied change, then 1 for the rest of the dialog's life.
    int changed_ = 0;
    // Proxy node for the next Add; cleared by ClearProxy and after each add.
    CNodeInfo* chosen_ = nullptr;
    CSkinEdit url_, params_;
    CComboBoxVantleText frequency_;
    CSkinButton selectButton_, removeButton_, addButton_, editButton_, deleteButton_;
    CListCtrl list_;
};
