/*
 * The settings dialog and the small smart-DNS dialog it opens. OnInitDialog subclasses the
 * controls, translates the labels and fills the DNS preset combo from SettingsPresetRows. Picking
 * a preset, or unchecking "Do not forward UDP", switches which DNS fields are enabled. Save builds
 * a SettingsFormInput from the controls and lets SaveSettingsForm decide whether to store it and
 * whether the dialog closes. The smart-DNS dialog only sets its labels.
 */
#include "ui/DialogSettings.h"

#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/UnboundController.h"
#include "ui/Language.h"
#include "ui/SettingsForm.h"

namespace {

// Style shared by every checkbox in both templates: toggles itself and takes tab focus.
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;

// Both list and spin classes must be registered before the template's controls are created. The
// table is built once and kept for the program's life.
const DialogTemplate& SettingsTemplate() {
    RegisterListControlClasses();
    RegisterSpinButtonClass();
    static const DialogTemplate t{
        WS_CAPTION | WS_SYSMENU,
        260,
        232,
        L"Settings",
        {
            {L"STATIC", L"", 1072, 8, 6, 244, 20, 0},
            {L"STATIC", L"Preselected DNS:", 1158, 8, 30, 70, 10, 0},
            {L"COMBOBOX", L"", 1117, 80, 28, 150, 120, CBS_DROPDOWNLIST | WS_TABSTOP},
            {L"BUTTON", L"", 1213, 234, 27, 18, 14, BS_PUSHBUTTON},
            {L"STATIC", L"Preferred DNS:", 1070, 8, 48, 70, 10, 0},
            {L"EDIT", L"", 1067, 80, 46, 90, 13, WS_TABSTOP},
            {L"STATIC", L"Alternate DNS:", 1166, 8, 64, 70, 10, 0},
            {L"EDIT", L"", 1068, 80, 62, 90, 13, WS_TABSTOP},
            {L"STATIC", L"", 1173, 8, 80, 244, 10, 0},
            {L"BUTTON", L"Proxy DNS server", 1073, 8, 94, 200, 12, kCheck},
            {L"BUTTON", L"Do not forward UDP", 1152, 8, 110, 200, 12, kCheck},
            {L"BUTTON", L"Run at system startup", 1076, 8, 126, 200, 12, kCheck},
            {L"BUTTON", L"Automatically establish connection after startup", 1077, 8, 142, 244, 12, kCheck},
            {L"STATIC", L"Delayed connect:", 1178, 20, 160, 70, 10, 0},
            {L"EDIT", L"", 1180, 92, 158, 40, 13, WS_TABSTOP},
            {L"msctls_updown32", L"", 1179, 133, 158, 10, 13, UDS_WRAP | UDS_SETBUDDYINT},
            {L"STATIC", L"seconds", 1181, 147, 160, 60, 10, 0},
            {L"BUTTON", L"Automatic hide window after connection established", 1078, 8, 176, 244, 12, kCheck},
            {L"BUTTON", L"Auto login", 1113, 8, 192, 200, 12, kCheck},
            {L"BUTTON", L"Save", IDOK, 190, 212, 62, 15, BS_DEFPUSHBUTTON | WS_TABSTOP},
        }};
    return t;
}

const DialogTemplate& SmartDnsTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t{WS_CAPTION | WS_SYSMENU,
                                  240,
                                  120,
                                  L"Configure smart DNS",
                                  {
                                      {L"STATIC", L"", 1217, 8, 10, 90, 10, 0},
                                      {L"COMBOBOX", L"", 1214, 100, 8, 130, 80, CBS_DROPDOWNLIST},
                                      {L"BUTTON", L"Proxify this DNS server", 1220, 100, 24, 130, 12, kCheck},
                                      {L"STATIC", L"", 1218, 8, 44, 90, 10, 0},
                                      {L"COMBOBOX", L"", 1215, 100, 42, 130, 80, CBS_DROPDOWNLIST},
                                      {L"BUTTON", L"Proxify this DNS server", 1221, 100, 58, 130, 12, kCheck},
                                      {L"STATIC", L"", 1219, 8, 78, 90, 10, 0},
                                      {L"COMBOBOX", L"", 1216, 100, 76, 130, 80, CBS_DROPDOWNLIST},
                                      {L"BUTTON", L"Save", IDOK, 168, 100, 62, 15, BS_DEFPUSHBUTTON},
                                  }};
    return t;
}

// Message id to translated wide text.
std::wstring T(const char* id) { return Utf8ToWideString(Translate(id)); }

// Skips silently when the template has no control with that id.
void SetText(CDialog& d, int id, const char* msgid) {
    if (CWnd* w = d.GetDlgItem(id)) w->SetWindowText(T(msgid));
}

}  // namespace

CDialogConfigureSmartDNS::CDialogConfigureSmartDNS(CWnd* parent) : CSkinDialog(&SmartDnsTemplate(), parent) {}

BOOL CDialogConfigureSmartDNS::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SetWindowText(T("Configure smart DNS"));
    SetText(*this, 1217, "Default DNS");
    SetText(*this, 1218, "DNS for native website:");
    SetText(*this, 1219, "Native websites list:");
    SetText(*this, IDOK, "Save");
    return TRUE;
}

bool CDialogConfigureSmartDNS::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

// The default reset fetches the resolver controller only when it is called. SetServiceConfReset
// can replace it before Save.
CDialogSettings::CDialogSettings(CWnd* parent)
    : CSkinDialog(&SettingsTemplate(), parent),
      resetServiceConf_([] { CUnboundController::GetInstance()->DeleteServiceConf(); }) {}

bool CDialogSettings::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CDialogSettings::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1117, &presets_);
    SubclassDlgItem(1067, &preferred_);
    SubclassDlgItem(1068, &alternate_);
    SubclassDlgItem(1180, &delayEdit_);
    SubclassDlgItem(1179, &delaySpin_);
    SubclassDlgItem(1173, &recommendation_);
    SubclassDlgItem(1073, &proxyDns_);
    SubclassDlgItem(1152, &dontProxyUdp_);
    SubclassDlgItem(1076, &startup_);
    SubclassDlgItem(1077, &autoConnect_);
    SubclassDlgItem(1078, &autoHide_);
    SubclassDlgItem(1113, &autologin_);
    SubclassDlgItem(IDOK, &saveButton_);
    SetWindowText(T("Settings"));
    SetText(*this, 1072,
            "Please select your local connection and TAP network interface careful, this is important.");
    SetText(*this, 1158, "Preselected DNS:");
    SetText(*this, 1070, "Preferred DNS:");
    SetText(*this, 1166, "Alternate DNS:");
    SetText(*this, 1073, "Proxy DNS server");
    SetText(*this, 1152, "Do not forward UDP");
    SetText(*this, 1076, "Run at system startup");
    SetText(*this, 1077, "Automatically establish connection after startup");
    SetText(*this, 1178, "Delayed connect:");
    SetText(*this, 1181, "seconds");
    SetText(*this, 1078, "Automatic hide window after connection established");
    SetText(*this, 1113, "Auto login");
    SetText(*this, IDOK, "Save");
    // The smart-DNS button is subclassed after the labels are set. Its visibility is decided later
    // by the selected preset.
    SubclassDlgItem(1213, &smartDnsButton_);
    smartDnsButton_.SetBitmap(240, true);
    smartDnsButton_.GetWidget()->setToolTip(QString::fromStdWString(T("Configure Smart DNS")));
    recommendation_.SetTextColor(RGB(0, 0, 255), false);
    recommendation_.SetBackgroundColor(RGB(255, 255, 255), false);
    // The IP fields start disabled. FillPresets then enables them or not through OnPresetSelected.
    preferred_.EnableWindow(FALSE);
    alternate_.EnableWindow(FALSE);
    // Runs before the checkboxes are loaded, so the preset view is filled first and the stored
    // settings are read afterwards.
    FillPresets();

    CSettings& s = CSettings::GetInstance();
    // The Proxy DNS checkbox reads the DNS manager, while the other checkboxes read CSettings.
    proxyDns_.SetCheck(CDNSManager::GetInstance()->GetProxifyCurrentDNS());
    dontProxyUdp_.SetCheck(s.network.bDontProxyUDP);
    startup_.SetCheck(s.startup);
    autoConnect_.SetCheck(s.AutomaticallyEstablishConnection);
    autoHide_.SetCheck(s.AutomaticHideWindow);
    autologin_.SetCheck(s.autologin);
    delay_ = s.DelayedConnect;
    // Spin range is 1 to 300, wrapping at both ends and writing the number into the buddy edit.
    // Text typed in by hand is only checked in OnOK.
    delaySpin_.SetRange(1, 300);
    delaySpin_.SetBuddy(&delayEdit_);
    delayEdit_.SetWindowText(std::to_wstring(delay_));
    // The delay controls follow the auto-connect checkbox here and again on each click of it in
    // OnCommand.
    if (!s.AutomaticallyEstablishConnection) {
        delayEdit_.EnableWindow(FALSE);
        delaySpin_.EnableWindow(FALSE);
    }
    return TRUE;
}

void CDialogSettings::FillPresets() {
    rows_ = SettingsPresetRows();
    for (size_t i = 0; i < rows_.size(); ++i) {
        presets_.AddItem(SettingsPresetText(*rows_[i]), nullptr);
        // Each combo entry carries its record pointer, and rows_ keeps the same records at the
        // same positions. SelectedRecord relies on that.
        presets_.SetItemData(int(i), uintptr_t(rows_[i]));
    }
    // With no presets the combo stays empty, and the fields keep their disabled state from
    // OnInitDialog.
    if (rows_.empty()) return;
    // A programmatic SetCurSel sends no selection notification, so the preset view is applied by a
    // direct call.
    presets_.SetCurSel(SettingsCurrentPresetRow(rows_));
    OnPresetSelected();
}

const DnsPresetRecord* CDialogSettings::SelectedRecord() const {
    int row = presets_.GetCurSel();
    // GetCurSel gives -1 when nothing is selected. That, or any position past rows_, yields
    // nullptr.
    if (row < 0 || row >= int(rows_.size())) return nullptr;
    return rows_[row];
}

void CDialogSettings::OnPresetSelected() {
    const DnsPresetRecord* r = SelectedRecord();
    if (!r) return;
    // ViewForPreset decides button visibility, the enabled state and the texts. This method only
    // copies its answer onto the controls.
    PresetView v = ViewForPreset(*r);
    // The smart-DNS button shows only for presets whose view asks for it.
    if (CWnd* b = GetDlgItem(1213)) b->ShowWindow(v.smartDnsButtonVisible ? SW_SHOW : SW_HIDE);
    proxyDns_.EnableWindow(v.proxyDnsEnabled);
    preferred_.EnableWindow(v.ipFieldsEnabled);
    alternate_.EnableWindow(v.ipFieldsEnabled);
    if (CWnd* t = GetDlgItem(1173)) t->SetWindowText(Utf8ToWideString(v.recommendation.c_str()));
    preferred_.SetWindowText(v.primary);
    alternate_.SetWindowText(v.secondary);
}

// Checking the box disables all DNS controls. Unchecking re-enables the preset combo and derives
// the rest from the selected record.
void CDialogSettings::OnDontProxyUdp() {
    if (dontProxyUdp_.GetCheck()) {
        presets_.EnableWindow(FALSE);
        preferred_.EnableWindow(FALSE);
        alternate_.EnableWindow(FALSE);
        proxyDns_.EnableWindow(FALSE);
        return;
    }
    presets_.EnableWindow(TRUE);
    const DnsPresetRecord* r = SelectedRecord();
    // With no record, the IP fields and Proxy DNS are all enabled. A record with id 1 enables the
    // IP fields, and any id other than 0 enables Proxy DNS.
    preferred_.EnableWindow(!r || r->id == 1);
    alternate_.EnableWindow(!r || r->id == 1);
    proxyDns_.EnableWindow(!r || r->id != 0);
}

BOOL CDialogSettings::OnCommand(WPARAM wParam, LPARAM) {
    int id = LOWORD(wParam), code = HIWORD(wParam);
    // CBN_SELENDOK fires only when the user confirms a choice in the combo, not on a programmatic
    // selection.
    if (id == 1117 && code == CBN_SELENDOK)
        OnPresetSelected();
    else if (id == 1152 && code == BN_CLICKED)
        OnDontProxyUdp();
    else if (id == 1077 && code == BN_CLICKED) {
        delayEdit_.EnableWindow(autoConnect_.GetCheck() != 0);
        delaySpin_.EnableWindow(autoConnect_.GetCheck() != 0);
    } else if (id == 1213 && code == BN_CLICKED) {
        // The smart-DNS dialog opens modally over this one, and its result is not read.
        CDialogConfigureSmartDNS smart(this);
        smart.DoModal();
    } else {
        return FALSE;
    }
    return TRUE;
}

void CDialogSettings::OnOK() {
    // The integer transfer: a text that is no number keeps the old value.
    std::wstring text = delayEdit_.GetWindowText();
    try {
        size_t used = 0;
        // std::stoi skips leading whitespace and throws on text with no number or one out of int
        // range.
        int value = std::stoi(text, &used);
        // The number must use the whole text. "12" is taken, while "12s" parses 12 with 2 of 3
        // characters used and is rejected. In every rejected case the message shows and saving
        // goes on with the previous delay_.
        if (used == text.size())
            delay_ = value;
        else
            ShowMessageBox(Translate("Enter an integer."), 0);
    } catch (const std::exception&) {
        ShowMessageBox(Translate("Enter an integer."), 0);
    }
    // Every field of the form comes from the current control state. A preset that was never
    // selected is passed as a null record.
    SettingsFormInput in;
    in.record = SelectedRecord();
    // Each IP field's dotted text is parsed into its own part of the input.
    ParseIpFieldText(preferred_.GetWindowText(), in.preferred);
    ParseIpFieldText(alternate_.GetWindowText(), in.alternate);
    in.delay = delay_;
    in.dontProxyUdp = dontProxyUdp_.GetCheck();
    in.proxyDns = proxyDns_.GetCheck();
    in.startup = startup_.GetCheck();
    in.autoConnect = autoConnect_.GetCheck();
    in.autoHide = autoHide_.GetCheck();
    in.autologin = autologin_.GetCheck();
    // resetServiceConf_ is handed over so the save logic can call it when the smart-DNS
    // configuration must be rewritten.
    SettingsSaveResult r = SaveSettingsForm(in, resetServiceConf_);
    // A message can show whether or not the save succeeded. Only r.saved closes the dialog;
    // otherwise it stays open for correction.
    if (!r.message.empty()) ShowMessageBox(r.message.c_str(), 0);
    if (r.saved) EndDialog(IDOK);
}

void CDialogSettings::OnCancel() {
    // Telling the user is all: the dialog closes either way, storing nothing.
    std::string message = SettingsCancelMessage();
    if (!message.empty()) ShowMessageBox(message.c_str(), 0);
    EndDialog(IDCANCEL);
}
