// The settings dialog and the smart-DNS dialog it opens. The logic of Save
// and Cancel is in ui/SettingsForm.h; this class maps it to the controls.
// The two IP address fields are dotted-text edits. UI thread only.
#pragma once

#include <functional>
#include <vector>

#include "ui/NodeComboBoxes.h"
#include "ui/controls/BmpButton.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/SkinCheckBox.h"
#include "ui/controls/SkinEdit.h"
#include "ui/controls/XColorStatic.h"
#include "ui/platform/ListControls.h"
#include "ui/platform/SpinButton.h"
#include "ui/skin/SkinDialog.h"

struct DnsPresetRecord;

class CDialogConfigureSmartDNS : public CSkinDialog {
public:
    explicit CDialogConfigureSmartDNS(CWnd* parent);
    BOOL OnInitDialog() override;
    bool OnCtlColor(COLORREF* brush) override;
};

class CDialogSettings : public CSkinDialog {
public:
    explicit CDialogSettings(CWnd* parent);

    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override;
    void OnCancel() override;

    // What Save calls to make the smart-DNS resolver write its configuration
    // afresh: the resolver controller's DeleteServiceConf unless replaced.
    void SetServiceConfReset(std::function<void()> reset) { resetServiceConf_ = std::move(reset); }

private:
    void FillPresets();
    void OnPresetSelected();
    void OnDontProxyUdp();
    const DnsPresetRecord* SelectedRecord() const;

    int delay_ = 10;
    std::vector<const DnsPresetRecord*> rows_;
    CComboBoxVantleText presets_;
    CBmpButton smartDnsButton_;
    CSkinButton saveButton_;
    CXColorStatic recommendation_;
    CSpinButtonCtrl delaySpin_;
    CSkinEdit preferred_, alternate_, delayEdit_;
    CSkinCheckBox proxyDns_, dontProxyUdp_, startup_, autoConnect_, autoHide_, autologin_;
    std::function<void()> resetServiceConf_;
};
