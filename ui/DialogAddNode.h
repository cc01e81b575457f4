// The two node dialogs: CDialogAddNewSOCKSProxy (SOCKS 4/4a and 5) and
// CDialogAddNewSSRProxy (Shadowsocks and ShadowsocksR, with the link popup
// CDialogAddFromLink). Both add or edit one node of the node manager on Save
// (ui/NodeForm.h holds the checks) and look up the server's country on the
// job runner: the job gets a copy of the server text and posts its outcome
// to the dialog's handle, so a dialog closed mid-lookup just drops it.
// Message boxes, the managers and the controls stay on the UI thread.
#pragma once

#include <vector>

#include "relay/ciphers/NameTables.h"
#include "ui/NodeComboBoxes.h"
#include "ui/controls/ButtonST.h"
#include "ui/controls/PictureEx.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/SkinCheckBox.h"
#include "ui/controls/SkinEdit.h"
#include "ui/platform/ListControls.h"
#include "ui/skin/SkinDialog.h"

class CNodeInfo;
struct NodeFormInput;

constexpr UINT EN_KILLFOCUS = 0x0200;
constexpr UINT WM_GEOLOCATION_DONE = WM_USER + 2330;

// A skinned edit that tells its parent when it loses the focus.
class CFocusSkinEdit : public CSkinEdit {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};

// What the two node dialogs share.
class CNodeDialogBase : public CSkinDialog {
public:
    CNodeDialogBase(const DialogTemplate* t, int editMode, CWnd* parent);

    void SetEditNode(CNodeInfo* node) { editNode_ = node; }
    int IsActivateChecked() const { return activate_; }
    int GetResultNodeId() const { return resultNodeId_; }
    bool IsLookupRunning() const { return !geoIdle_; }
    int GetCountrySelection() const { return country_.GetCurSel(); }
    void StartGeolocation();

    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override;

protected:
    virtual void FillTypeFields(NodeFormInput& in) = 0;
    virtual void InitTypeControls() = 0;
    virtual void LoadTypeFields(const struct CNodeDescription& d) = 0;
    virtual int GroupComboId() const = 0;

    int editMode_;
    CNodeInfo* editNode_ = nullptr;
    int resultNodeId_ = -1;
    int activate_ = 0;
    int geoIdle_ = 1;
    CFocusSkinEdit server_;
    CSkinEdit port_, password_, remarks_, route_;
    CSkinCheckBox showPassword_, activateBox_;
    CComboBox group_;
    CComboBoxVantleAddProxy country_;
    CButtonST geoButton_, linkButton_;
    CSkinButton saveButton_;
    CPictureEx busy_;
};

class CDialogAddNewSOCKSProxy : public CNodeDialogBase {
public:
    CDialogAddNewSOCKSProxy(int editMode, CWnd* parent);
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

protected:
    void FillTypeFields(NodeFormInput& in) override;
    void InitTypeControls() override;
    void LoadTypeFields(const struct CNodeDescription& d) override;
    int GroupComboId() const override { return 1030; }

private:
    void OnTypeChanged();
    CComboBoxVantleText type_;
    CSkinEdit user_;
};

class CDialogAddNewSSRProxy;

// The link popup of the SS/SSR dialog: one line, OK fills the owner.
class CDialogAddFromLink : public CDialog {
public:
    explicit CDialogAddFromLink(CDialogAddNewSSRProxy* owner);
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override { ShowWindow(SW_HIDE); }
    void ClearLink();

private:
    CDialogAddNewSSRProxy* owner_;
    CSkinEdit link_;
    CSkinButton okButton_, cancelButton_;
};

class CDialogAddNewSSRProxy : public CNodeDialogBase {
public:
    CDialogAddNewSSRProxy(int editMode, CWnd* parent);
    ~CDialogAddNewSSRProxy() override;
    void FillFromNode(CNodeInfo* node);
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    CDialogAddFromLink* GetLinkPopup() { return linkPopup_.get(); }

protected:
    void FillTypeFields(NodeFormInput& in) override;
    void InitTypeControls() override;
    void LoadTypeFields(const struct CNodeDescription& d) override;
    int GroupComboId() const override { return 1195; }

private:
    void UpdateParamEdits();
    std::vector<NameFlagEntry> protocolRows_, obfsRows_;
    CComboBoxVantleText method_, protocol_, obfs_;
    CSkinEdit protocolParam_, obfsParam_;
    std::unique_ptr<CDialogAddFromLink> linkPopup_;
};
