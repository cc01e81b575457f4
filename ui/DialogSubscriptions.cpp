/*
 * Manages subscription URLs through two dialogs. The list dialog adds, deletes and edits
 * subscriptions, and can attach a proxy chosen from the node picker. The edit dialog is seeded
 * with one subscription's values and keeps its edits in a SubscriptionEditState. The list reads
 * that state back and applies it only when the edit returns IDOK and reports a change. Every
 * change refills the list and marks the dialog changed.
 */
#include "ui/DialogSubscriptions.h"

#include <QLineEdit>
#include <cwctype>

#include "catalogue/SSRSubscriptions.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "ui/DialogSmall.h"
#include "ui/Language.h"

namespace {

std::wstring T(const char* id) { return Utf8ToWideString(Translate(id)); }

// Strips leading and trailing wide whitespace; for example "  a b \n" becomes "a b", and an
// all-space string becomes empty.
std::wstring TrimW(const std::wstring& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::iswspace(text[b])) ++b;
    while (e > b && std::iswspace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// Built once on first call; the ids here are the ones both dialogs subclass and look up, and 1184,
// 1185, 1196, 1212, 1177 and 1178 are shared with the edit template.
const DialogTemplate& ListTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t{
        WS_CAPTION | WS_SYSMENU,
        440,
        250,
        L"SSR Subscriptions management",
        {
            {L"BUTTON", L"Add Subscriptions", 1174, 4, 2, 432, 72, BS_GROUPBOX},
            {L"STATIC", L"URL:", 1200, 12, 20, 40, 10, 0},
            {L"EDIT", L"", 1113, 80, 18, 348, 13, WS_TABSTOP},
            {L"STATIC", L"Frequency:", 1185, 12, 38, 66, 10, 0},
            {L"COMBOBOX", L"", 1184, 80, 36, 80, 60, CBS_DROPDOWNLIST},
            {L"STATIC", L"Default params of OBFS:", 1196, 170, 38, 90, 10, 0},
            {L"EDIT", L"", 1114, 262, 36, 166, 13, WS_TABSTOP},
            {L"STATIC", L"Proxy:", 1187, 12, 56, 66, 10, 0},
            {L"STATIC", L"", 1212, 80, 56, 150, 10, 0},
            {L"BUTTON", L"&Select proxy", 1177, 232, 54, 64, 14, BS_PUSHBUTTON},
            {L"BUTTON", L"&Remove proxy", 1178, 300, 54, 64, 14, BS_PUSHBUTTON | WS_DISABLED},
            {L"BUTTON", L"Add", 1175, 368, 54, 60, 14, BS_PUSHBUTTON},
            {L"SysListView32", L"", 1176, 8, 80, 424, 142, 0},
            {L"BUTTON", L"Edit", 1059, 304, 228, 60, 15, BS_PUSHBUTTON | WS_DISABLED},
            {L"BUTTON", L"Delete", 1058, 372, 228, 60, 15, BS_PUSHBUTTON | WS_DISABLED},
        }};
    return t;
}

const DialogTemplate& EditTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t{WS_CAPTION | WS_SYSMENU,
                                  300,
                                  110,
                                  L"Edit SSR Subscription",
                                  {
                                      {L"STATIC", L"URL:", 1201, 8, 8, 40, 10, 0},
                                      {L"STATIC", L"", 1197, 50, 8, 242, 10, 0},
                                      {L"STATIC", L"Frequency:", 1185, 8, 26, 90, 10, 0},
                                      {L"COMBOBOX", L"", 1184, 100, 24, 80, 60, CBS_DROPDOWNLIST},
                                      {L"STATIC", L"Default params of OBFS:", 1196, 8, 44, 90, 10, 0},
                                      {L"EDIT", L"", 1114, 100, 42, 192, 13, WS_TABSTOP},
                                      {L"STATIC", L"Proxy:", 1187, 8, 62, 40, 10, 0},
                                      {L"STATIC", L"", 1212, 50, 62, 110, 10, 0},
                                      {L"BUTTON", L"&Select proxy", 1177, 164, 60, 62, 14, BS_PUSHBUTTON},
                                      {L"BUTTON", L"&Remove proxy", 1178, 230, 60, 62, 14, BS_PUSHBUTTON},
                                      {L"BUTTON", L"Save", IDOK, 230, 88, 62, 15, BS_DEFPUSHBUTTON},
                                  }};
    return t;
}

// Adds codes 0 to 3 in order, so a combo index equals its frequency code; the SetCurSel and
// GetCurSel calls rely on this.
void FillFrequencies(CComboBoxVantleText& c) {
    for (int code = 0; code <= 3; ++code) c.AddItem(FrequencyText(code), nullptr);
}

}  // namespace

// ---- edit -------------------------------------------------------------------

CDialogEditSSRSubscription::CDialogEditSSRSubscription(const std::wstring& url, const std::wstring& group,
                                                       int frequency, const std::wstring& params,
                                                       const std::string& proxyHost, int proxyPort,
                                                       CWnd* parent)
    : CSkinDialog(&EditTemplate(), parent), url_(url), group_(group) {
    // The initial values go into the edit state, which OnInitDialog shows and the owner later
    // reads through State().
    state_.frequency = frequency;
    state_.params = params;
    state_.proxyHost = proxyHost;
    state_.proxyPort = proxyPort;
}

bool CDialogEditSSRSubscription::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CDialogEditSSRSubscription::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1184, &frequency_);
    SubclassDlgItem(1114, &params_);
    SubclassDlgItem(IDOK, &saveButton_);
    SubclassDlgItem(1177, &selectButton_);
    SubclassDlgItem(1178, &removeButton_);
    SetWindowText(T("Edit SSR Subscription"));
    GetDlgItem(IDOK)->SetWindowText(T("Save"));
    GetDlgItem(1185)->SetWindowText(T("Frequency:"));
    GetDlgItem(1196)->SetWindowText(T("Default params of OBFS:"));
    // A subscription with a group shows as "[group] url", one without as the bare URL.
    GetDlgItem(1197)->SetWindowText(group_.empty() ? url_ : L"[" + group_ + L"] " + url_);
    FillFrequencies(frequency_);
    // Relies on the frequency code being a valid combo index (0 to 3).
    frequency_.SetCurSel(state_.frequency);
    params_.SetWindowText(state_.params);
    // The signal is connected after the initial text is set, so filling the field does not count
    // as an edit; the connection ends with the line edit itself.
    if (auto* e = qobject_cast<QLineEdit*>(params_.GetWidget()))
        QObject::connect(e, &QLineEdit::textChanged, e,
                         [this](const QString& text) { state_.OnParamsEdited(text.toStdWString()); });
    // Remove is enabled only when the seeded state has a proxy, and only then is the proxy text
    // shown.
    if (!state_.HasProxy()) {
        GetDlgItem(1178)->EnableWindow(FALSE);
    } else {
        GetDlgItem(1212)->SetWindowText(ProxyText(state_.proxyHost, state_.proxyPort));
        GetDlgItem(1178)->EnableWindow(TRUE);
    }
    return TRUE;
}

BOOL CDialogEditSSRSubscription::OnCommand(WPARAM wParam, LPARAM) {
    int id = LOWORD(wParam), code = HIWORD(wParam);
    // CBN_SELENDOK fires only when a selection is confirmed, not while the list is browsed.
    if (id == 1184 && code == CBN_SELENDOK) {
        state_.OnFrequencySelected();
    } else if (id == 1177 && code == BN_CLICKED) {
        CDialogSelectProxy picker(this);
        // A picker closed without a node leaves the current proxy and label unchanged.
        if (picker.DoModal() == IDOK && picker.GetSelectedNode()) {
            state_.OnProxyChosen(picker.GetSelectedNode());
            GetDlgItem(1212)->SetWindowText(ProxyText(state_.proxyHost, state_.proxyPort));
            GetDlgItem(1178)->EnableWindow(TRUE);
        }
    } else if (id == 1178 && code == BN_CLICKED) {
        GetDlgItem(1212)->SetWindowText(L"");
        GetDlgItem(1178)->EnableWindow(FALSE);
        // The label and button are cleared first, then the state drops the proxy.
        state_.OnProxyRemoved();
    } else {
        return FALSE;
    }
    return TRUE;
}

void CDialogEditSSRSubscription::OnOK() {
    // A selection of −1 keeps the previous frequency; the params are trimmed before being stored.
    if (frequency_.GetCurSel() >= 0) state_.frequency = frequency_.GetCurSel();
    state_.params = TrimW(params_.GetWindowText());
    EndDialog(IDOK);
}

// ---- list -------------------------------------------------------------------

CDialogSSRSubscriptions::CDialogSSRSubscriptions(CWnd* parent) : CSkinDialog(&ListTemplate(), parent) {}

bool CDialogSSRSubscriptions::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CDialogSSRSubscriptions::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1113, &url_);
    SubclassDlgItem(1114, &params_);
    SubclassDlgItem(1184, &frequency_);
    SubclassDlgItem(1176, &list_);
    SubclassDlgItem(1177, &selectButton_);
    SubclassDlgItem(1178, &removeButton_);
    SubclassDlgItem(1175, &addButton_);
    SubclassDlgItem(1059, &editButton_);
    SubclassDlgItem(1058, &deleteButton_);
    SetWindowText(T("SSR Subscriptions management"));
    struct L {
        int id;
        const char* text;
    } labels[] = {{1174, "Add Subscriptions"},
                  {1185, "Frequency:"},
                  {1196, "Default params of OBFS:"},
                  {1187, "Proxy:"},
                  {1175, "Add"},
                  {1059, "Edit"},
                  {1058, "Delete"}};
    for (const L& l : labels) GetDlgItem(l.id)->SetWindowText(T(l.text));
    FillFrequencies(frequency_);
    // New subscriptions default to combo index 1, the same code OnAdd uses when nothing is
    // selected.
    frequency_.SetCurSel(1);
    const std::pair<const char*, int> columns[] = {{"Group name", 100},
                                                   {"URL", 200},
                                                   {"Frequency", 80},
                                                   {"Recently updated", 100},
                                                   {"Default params of OBFS", 100},
                                                   {"Proxy", 100}};
    // Six columns with base widths that FitColumnsToWidth then adjusts to the list's width.
    for (int i = 0; i < 6; ++i) list_.InsertColumn(i, T(columns[i].first), columns[i].second);
    list_.FitColumnsToWidth();
    FillList();
    return TRUE;
}

// Rebuilds all rows from GetSSRSubscriptions; each row needs at least six texts from
// SubscriptionRowTexts, with the URL in column 1.
void CDialogSSRSubscriptions::FillList() {
    list_.DeleteAllItems();
    int row = 0;
    for (const CSSRSubscription& s : GetSSRSubscriptions()) {
        std::vector<std::wstring> texts = SubscriptionRowTexts(s);
        list_.InsertItem(row, texts[0]);
        for (int c = 1; c < 6; ++c) list_.SetItemText(row, c, texts[c]);
        ++row;
    }
}

// Forgets the picked node and resets the proxy label and Remove button together, so the three
// always agree.
void CDialogSSRSubscriptions::ClearProxy() {
    chosen_ = nullptr;
    GetDlgItem(1212)->SetWindowText(L"");
    GetDlgItem(1178)->EnableWindow(FALSE);
}

// A refill drops the selection, so Edit and Delete are disabled until the next click; changed_
// stays 1 from then on.
void CDialogSSRSubscriptions::AfterChange() {
    FillList();
    GetDlgItem(1058)->EnableWindow(FALSE);
    GetDlgItem(1059)->EnableWindow(FALSE);
    changed_ = 1;
}

// An empty or all-space URL does nothing and keeps the fields; otherwise the subscription is added
// with the chosen proxy, and the URL field and proxy are cleared, while params and frequency stay
// for the next add.
void CDialogSSRSubscriptions::OnAdd() {
    int code = frequency_.GetCurSel();
    std::wstring url = TrimW(url_.GetWindowText());
    if (url.empty()) return;
    std::wstring params = TrimW(params_.GetWindowText());
    AddSSRSubscription(url, code < 0 ? 1 : code, params, chosen_);
    url_.SetWindowText(L"");
    ClearProxy();
    AfterChange();
}

void CDialogSSRSubscriptions::OnDelete() {
    int row = list_.GetSelectedRow();
    if (row < 0) return;
    // The URL in column 1 is the key for removal.
    RemoveSSRSubscription(list_.GetItemText(row, 1));
    AfterChange();
}

void CDialogSSRSubscriptions::OnEdit() {
    int row = list_.GetSelectedRow();
    if (row < 0) return;
    std::wstring url = list_.GetItemText(row, 1);
    if (url.empty()) return;
    CSSRSubscription before;
    bool found = false;
    // Looks the row's URL up again among the current subscriptions; with duplicates the last match
    // wins, and a URL no longer present cancels the edit.
    for (const CSSRSubscription& s : GetSSRSubscriptions())
        if (s.url == url) before = s, found = true;
    if (!found) return;
    // The proxy host and port are passed only when the subscription has a template server;
    // otherwise an empty host and port 0 open the dialog without a proxy.
    CDialogEditSSRSubscription edit(before.url, before.groupName, before.frequency,
                                    before.defaultParamsOfObfs,
                                    before.HasTemplate() ? before.templateServer : std::string(),
                                    before.HasTemplate() ? before.templatePort : 0, this);
    // Nothing is applied or refreshed on cancel, or when the edit state did not change.
    if (edit.DoModal() != IDOK || !edit.IsChanged()) return;
    ApplySubscriptionEdit(before, edit.State());
    AfterChange();
}

BOOL CDialogSSRSubscriptions::OnCommand(WPARAM wParam, LPARAM) {
    int id = LOWORD(wParam), code = HIWORD(wParam);
    if (id == 1175 && code == BN_CLICKED) {
        OnAdd();
    } else if (id == 1058 && code == BN_CLICKED) {
        OnDelete();
    } else if (id == 1059 && code == BN_CLICKED) {
        OnEdit();
    } else if (id == 1176 && code == NM_DBLCLK) {
        OnEdit();
    } else if (id == 1176 && code == NM_CLICK) {
        // Edit and Delete follow whether any row is selected after the click.
        bool any = list_.GetSelectedCount() > 0;
        GetDlgItem(1058)->EnableWindow(any);
        GetDlgItem(1059)->EnableWindow(any);
    } else if (id == 1177 && code == BN_CLICKED) {
        CDialogSelectProxy picker(this);
        if (picker.DoModal() == IDOK && picker.GetSelectedNode()) {
            // Keeps the node pointer for the next Add; the label shows that node's host and port.
            chosen_ = picker.GetSelectedNode();
            CNodeDescription d = chosen_->GetSettings();
            GetDlgItem(1212)->SetWindowText(ProxyText(d.host, d.port));
            GetDlgItem(1178)->EnableWindow(TRUE);
        }
    } else if (id == 1178 && code == BN_CLICKED) {
        ClearProxy();
    } else {
        return FALSE;
    }
    return TRUE;
}
