/*
 * Builds the dialogs that add or edit a node, one for SOCKS/HTTP and one for SS/SSR. Their
 * templates are assembled in code from shared row helpers. CNodeDialogBase subclasses the common
 * fields, fills them when editing, and runs a background country lookup. On Save it validates with
 * CheckNodeForm and stores with CommitNodeForm. Each subclass supplies InitTypeControls,
 * LoadTypeFields and FillTypeFields, which the base calls in that order. The SS/SSR dialog also
 * owns a borderless link popup that parses a proxy link and hands the node back through
 * FillFromNode.
 */
#include "ui/DialogAddNode.h"

#include <QComboBox>
#include <QLineEdit>
#include <cwctype>
#include <memory>

#include "catalogue/CountryTable.h"
#include "catalogue/ProxyLinks.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "ui/Language.h"
#include "ui/NodeForm.h"
#include "ui/platform/JobRunner.h"
#include "ui/platform/PopupWindow.h"

namespace {

// Rows are 17 apart. Fields span 72 to 222, which fits the templates' width of 230 and matches the
// Save button's right edge at 222.
constexpr int kLabelX = 8, kLabelW = 62, kFieldX = 72, kFieldW = 150, kRow = 17;
constexpr DWORD kEdit = WS_TABSTOP;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;

// One label and its field on row `row`.
void Row(std::vector<DialogItem>& items, int row, int labelId, const wchar_t* label, const wchar_t* cls,
         int id, DWORD style, int width = kFieldW) {
    // For row 3, y is 59: the field sits at 59 and its label 2 lower at 61.
    int y = 8 + row * kRow;
    items.push_back({L"STATIC", label, labelId, kLabelX, y + 2, kLabelW, 10, 0});
    items.push_back({cls, L"", id, kFieldX, y, width, 13, style});
}

// The rows both dialogs have below their type rows, from row `first`.
void CommonRows(std::vector<DialogItem>& items, int first, int groupId) {
    // The group combo's id is a parameter because the SS/SSR dialog uses 1030 for its Encryption
    // label, so it passes 1195 while SOCKS passes 1030. The 11 x 11 static beside the narrower
    // country combo becomes the busy animation, and Save has id 1, which is IDOK.
    Row(items, first, 1031, L"Remarks:", L"EDIT", 1008, kEdit);
    Row(items, first + 1, 1155, L"Group:", L"COMBOBOX", groupId, CBS_DROPDOWN | WS_TABSTOP);
    Row(items, first + 2, 1154, L"Country:", L"COMBOBOX", 1025, CBS_DROPDOWNLIST | WS_TABSTOP, 120);
    items.push_back({L"STATIC", L"", 1065, kFieldX + 124, 8 + (first + 2) * kRow + 1, 11, 11, 0});
    Row(items, first + 3, 1033, L"Additional route", L"EDIT", 1009, kEdit);
    items.push_back({L"STATIC", L"", 1165, kLabelX, 8 + (first + 4) * kRow, 214, 18, 0});
    items.push_back(
        {L"BUTTON", L"Add and activate it", 1169, kLabelX, 8 + (first + 5) * kRow + 4, 130, 12, kCheck});
    items.push_back(
        {L"BUTTON", L"Save", 1, 160, 8 + (first + 5) * kRow + 2, 62, 15, BS_DEFPUSHBUTTON | WS_TABSTOP});
}

void ServerRows(std::vector<DialogItem>& items, int first, bool withUser) {
    // This takes three rows, or four with a user. The username row pushes the password and its
    // show-password box down by one row.
    Row(items, first, 1026, L"Server IP:", L"EDIT", 1114, kEdit, 130);
    items.push_back({L"BUTTON", L"", 1144, kFieldX + 134, 8 + first * kRow, 16, 13, BS_PUSHBUTTON});
    Row(items, first + 1, 1027, L"Port:", L"EDIT", 1120, kEdit, 60);
    int next = first + 2;
    if (withUser) Row(items, next++, 1028, L"Username:", L"EDIT", 1005, kEdit);
    Row(items, next, 1029, L"Password:", L"EDIT", 1125, kEdit | ES_PASSWORD, 130);
    items.push_back({L"BUTTON", L"", 1159, kFieldX + 136, 8 + next * kRow + 1, 14, 12, kCheck});
}

DialogTemplate MakeSSRTemplate() {
    // The height starts at 0 and is set once the rows are known. Here the common rows start at row
    // 8, the link button sits beside Save on row 13, and cy is 8 + 14 * 17 = 246.
    DialogTemplate t{WS_CAPTION | WS_SYSMENU, 230, 0, L"Add new proxy server", {}};
    ServerRows(t.items, 0, false);
    Row(t.items, 3, 1030, L"Encryption:", L"COMBOBOX", 1149, CBS_DROPDOWNLIST | WS_TABSTOP);
    // These four labels are not in OnInitDialog's translated list, so their text stays exactly as
    // written here.
    Row(t.items, 4, 1034, L"协议:", L"COMBOBOX", 1010, CBS_DROPDOWNLIST | WS_TABSTOP);
    Row(t.items, 5, 1035, L"协议参数: ", L"EDIT", 1011, kEdit);
    Row(t.items, 6, 1036, L"混淆:", L"COMBOBOX", 1012, CBS_DROPDOWNLIST | WS_TABSTOP);
    Row(t.items, 7, 1037, L"混淆参数: ", L"EDIT", 1134, kEdit);
    CommonRows(t.items, 8, 1195);
    t.items.push_back({L"BUTTON", L"", 1017, 140, 8 + 13 * kRow + 2, 16, 15, BS_PUSHBUTTON});
    t.cy = 8 + 14 * kRow;
    return t;
}

DialogTemplate MakeSOCKSTemplate() {
    DialogTemplate t{WS_CAPTION | WS_SYSMENU, 230, 0, L"Add new proxy server", {}};
    Row(t.items, 0, 1167, L"Type:", L"COMBOBOX", 1023, CBS_DROPDOWNLIST | WS_TABSTOP);
    ServerRows(t.items, 1, true);
    // The SOCKS layout has type on row 0, server rows 1-4 and common rows 5-10, so cy is 8 + 11 *
    // 17 = 195. Its link button is hidden by InitTypeControls.
    CommonRows(t.items, 5, 1030);
    t.items.push_back({L"BUTTON", L"", 1017, 140, 8 + 10 * kRow + 2, 16, 15, BS_PUSHBUTTON});
    t.cy = 8 + 11 * kRow;
    return t;
}

const DialogTemplate& SSRTemplate() {
    // Registration runs on every call, before the template is built. The static is built once, on
    // first use.
    RegisterListControlClasses();
    static const DialogTemplate t = MakeSSRTemplate();
    return t;
}

const DialogTemplate& SOCKSTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t = MakeSOCKSTemplate();
    return t;
}

const DialogTemplate& LinkTemplate() {
    // The popup has no style or title, just an edit with OK (id 1) and Cancel (id 2), and is 342
    // wide to end at Cancel's right edge.
    static const DialogTemplate t{0,
                                  342,
                                  14,
                                  L"",
                                  {
                                      {L"EDIT", L"", 1032, 0, 0, 250, 14, kEdit},
                                      {L"BUTTON", L"OK", 1, 252, 0, 44, 14, BS_DEFPUSHBUTTON},
                                      {L"BUTTON", L"Cancel", 2, 298, 0, 44, 14, BS_PUSHBUTTON},
                                  }};
    return t;
}

std::wstring T(const char* msgid) { return Utf8ToWideString(Translate(msgid)); }

// "  a b " gives "a b". An all-space text gives empty, since b reaches e.
std::wstring TrimW(const std::wstring& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::iswspace(text[b])) ++b;
    while (e > b && std::iswspace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::wstring W(const std::string& s) { return Utf8ToWideString(std::string_view(s)); }

// The current text, not the selection, is used, so a group name typed into the editable drop-down
// counts. A widget that is not a QComboBox gives empty.
std::wstring ComboText(const CComboBox& c) {
    auto* q = qobject_cast<QComboBox*>(c.GetWidget());
    return q ? q->currentText().toStdWString() : std::wstring();
}

// setEditText only changes an editable combo, which the group combo is (CBS_DROPDOWN).
void SetComboText(CComboBox& c, const std::wstring& text) {
    if (auto* q = qobject_cast<QComboBox*>(c.GetWidget())) q->setEditText(QString::fromStdWString(text));
}

void SetPasswordShown(CSkinEdit& edit, bool shown) {
    if (auto* e = qobject_cast<QLineEdit*>(edit.GetWidget()))
        e->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    // The widget is repainted so the new echo mode shows at once.
    edit.Invalidate(TRUE);
}

}  // namespace

// Losing focus is reported to the parent as WM_COMMAND with EN_KILLFOCUS, after the base has
// handled the message. CNodeDialogBase::OnCommand reacts to that notification for the server
// field.
LRESULT CFocusSkinEdit::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT r = CSkinEdit::WindowProc(message, wParam, lParam);
    if (message == WM_KILLFOCUS)
        if (CWnd* parent = GetParent())
            parent->WindowProc(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), EN_KILLFOCUS), LPARAM(m_hWnd));
    return r;
}

// ---- shared -----------------------------------------------------------------

CNodeDialogBase::CNodeDialogBase(const DialogTemplate* t, int editMode, CWnd* parent)
    : CSkinDialog(t, parent), editMode_(editMode) {}

// The shared fields are subclassed and labelled first. InitTypeControls must run before any value
// is loaded, since LoadTypeFields selects rows in combos it fills. Group names are added after the
// fields are filled, and the edited node's group text is set last.
BOOL CNodeDialogBase::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1114, &server_);
    SubclassDlgItem(1120, &port_);
    SubclassDlgItem(1125, &password_);
    SubclassDlgItem(1008, &remarks_);
    SubclassDlgItem(1009, &route_);
    SubclassDlgItem(1159, &showPassword_);
    SubclassDlgItem(1169, &activateBox_);
    SubclassDlgItem(IDOK, &saveButton_);
    SubclassDlgItem(GroupComboId(), &group_);
    SubclassDlgItem(1025, &country_);
    country_.FillCountries();

    SetWindowText(T("Add new proxy server"));
    struct Label {
        int id;
        const char* text;
    } labels[] = {
        {1026, "Server IP:"}, {1027, "Port:"},
        {1029, "Password:"},  {1031, "Remarks:"},
        {1155, "Group:"},     {1033, "Additional route"},
        {1001, "Save"},       {1165, "Remote IP when you specify a local proxy, Only support one."}};
    // Label 1001 stands for the Save button, whose template id is IDOK.
    for (const Label& l : labels)
        if (CWnd* w = GetDlgItem(l.id == 1001 ? IDOK : l.id)) w->SetWindowText(T(l.text));
    SubclassDlgItem(1144, &geoButton_);
    SubclassDlgItem(1017, &linkButton_);
    SubclassDlgItem(1065, &busy_);
    geoButton_.SetIconsFromResources(159, 159, CButtonST::kGreyCopy);
    geoButton_.SetHoverCursor(true);
    linkButton_.SetIconsFromResources(149, 149, 150);
    linkButton_.SetHoverCursor(true);
    geoButton_.GetWidget()->setToolTip(QString::fromStdWString(T("Get geolocation of this IP Address")));
    busy_.SetBackgroundColor(RGB(255, 255, 255));
    busy_.LoadFromResource("GIF", 160, false);
    busy_.ShowWindow(SW_HIDE);
    // Edit mode needs editNode_ to be set before the dialog runs; without it the dialog falls back
    // to adding.
    if (editMode_ && !editNode_) editMode_ = 0;
    // Remarks are capped at 20 characters.
    if (auto* e = qobject_cast<QLineEdit*>(remarks_.GetWidget())) e->setMaxLength(20);

    InitTypeControls();
    if (editMode_) {
        CNodeDescription d = editNode_->GetSettings();
        server_.SetWindowText(W(d.host));
        port_.SetWindowText(std::to_wstring(d.port));
        password_.SetWindowText(W(d.password));
        remarks_.SetWindowText(W(d.remarks));
        country_.SetCurSel(d.countryIndex);
        route_.SetWindowText(W(d.routeAddress));
        LoadTypeFields(d);
    } else {
        // When adding, the port starts as "0".
        port_.SetWindowText(L"0");
    }
    for (const std::wstring& g : CollectGroupNames()) group_.AddString(g);
    if (editMode_) SetComboText(group_, GroupDisplayName(editNode_->GetSettings().group));
    return TRUE;
}

bool CNodeDialogBase::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

void CNodeDialogBase::StartGeolocation() {
    // geoIdle_ allows one lookup at a time, and CanStartLookup rejects server text that cannot be
    // looked up. The job captures only the window handle and the host by value. It returns the
    // outcome in wParam and the country index, starting at -1, in lParam.
    if (!geoIdle_) return;
    std::wstring server = TrimW(server_.GetWindowText());
    if (!CanStartLookup(server)) return;
    geoIdle_ = 0;
    busy_.ShowWindow(SW_SHOW);
    busy_.StartDrawing();
    HWND self = m_hWnd;
    std::string host = WideToUtf8String(std::wstring_view(server));
    uilayer::RunJob([self, host] {
        int index = -1;
        CountryLookupOutcome outcome = LookupCountry(host, index);
        ::PostMessage(self, WM_GEOLOCATION_DONE, WPARAM(outcome), LPARAM(index));
    });
}

LRESULT CNodeDialogBase::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The result always stops and hides the animation and re-arms geoIdle_. Only kUnresolved shows
    // a message and only kFound changes the country; any other outcome is silent.
    if (message == WM_GEOLOCATION_DONE) {
        busy_.StopAnimation();
        busy_.ShowWindow(SW_HIDE);
        geoIdle_ = 1;
        auto outcome = CountryLookupOutcome(wParam);
        if (outcome == CountryLookupOutcome::kUnresolved)
            ShowMessageBox(Translate("Can not resolve your domain name when getting IP location."), 0);
        else if (outcome == CountryLookupOutcome::kFound)
            country_.SetCurSel(int(lParam));
        return 0;
    }
    return CSkinDialog::WindowProc(message, wParam, lParam);
}

// Returns FALSE for anything unhandled, so subclasses test their own ids first and then delegate
// here.
BOOL CNodeDialogBase::OnCommand(WPARAM wParam, LPARAM) {
    int id = LOWORD(wParam), code = HIWORD(wParam);
    if (id == 1159 && code == BN_CLICKED) {
        SetPasswordShown(password_, showPassword_.GetCheck() != 0);
        return TRUE;
    }
    if (id == 1144 && code == BN_CLICKED) {
        StartGeolocation();
        return TRUE;
    }
    // A focus-loss notification starts a lookup only when ShouldLookUpOnLeave accepts the current
    // server text.
    if (id == 1114 && code == EN_KILLFOCUS) {
        if (ShouldLookUpOnLeave(server_.GetWindowText())) StartGeolocation();
        return TRUE;
    }
    return FALSE;
}

// Only the server is trimmed; the other texts go to CheckNodeForm as typed. A non-empty message
// keeps the dialog open with nothing stored. Editing commits under the node's id, and adding
// passes -1.
void CNodeDialogBase::OnOK() {
    NodeFormInput in;
    in.server = TrimW(server_.GetWindowText());
    in.portText = port_.GetWindowText();
    in.password = password_.GetWindowText();
    in.remarks = remarks_.GetWindowText();
    in.group = ComboText(group_);
    in.route = route_.GetWindowText();
    in.countryIndex = country_.GetCurSel();
    FillTypeFields(in);
    NodeFormCheck check = CheckNodeForm(in);
    if (!check.message.empty()) {
        ShowMessageBox(check.message.c_str(), 0);
        return;
    }
    activate_ = activateBox_.GetCheck();
    resultNodeId_ = CommitNodeForm(check.description, editMode_ ? editNode_->id : -1);
    EndDialog(IDOK);
}

// ---- SOCKS ------------------------------------------------------------------

CDialogAddNewSOCKSProxy::CDialogAddNewSOCKSProxy(int editMode, CWnd* parent)
    : CNodeDialogBase(&SOCKSTemplate(), editMode, parent) {}

void CDialogAddNewSOCKSProxy::InitTypeControls() {
    SubclassDlgItem(1023, &type_);
    SubclassDlgItem(1005, &user_);
    // The three rows are HTTP, SOCKS 4/4a and SOCKS 5. Row 2 is the default, and SocksRowForType
    // maps an edited node's type onto these rows.
    type_.AddItem(L"HTTP", nullptr);
    type_.AddItem(L"SOCKS 4/4a", nullptr);
    type_.AddItem(L"SOCKS 5", nullptr);
    type_.SetCurSel(2);
    user_.EnableWindow(TRUE);
    if (CWnd* w = GetDlgItem(1167)) w->SetWindowText(T("Type:"));
    if (CWnd* w = GetDlgItem(1028)) w->SetWindowText(T("Username:"));
    if (CWnd* w = GetDlgItem(1017)) w->ShowWindow(SW_HIDE);
    if (CWnd* w = GetDlgItem(1169)) w->SetWindowText(T("Add and activate it"));
}

void CDialogAddNewSOCKSProxy::LoadTypeFields(const CNodeDescription& d) {
    type_.SetCurSel(SocksRowForType(d.type));
    OnTypeChanged();
    user_.SetWindowText(W(d.user));
}

// Any selection only ever enables the user field; nothing here disables it.
void CDialogAddNewSOCKSProxy::OnTypeChanged() {
    if (type_.GetCurSel() >= 0) user_.EnableWindow(TRUE);
}

void CDialogAddNewSOCKSProxy::FillTypeFields(NodeFormInput& in) {
    int row = type_.GetCurSel();
    // No selection gives -1; otherwise SocksTypeForRow maps the row back to a type.
    in.type = row < 0 ? -1 : SocksTypeForRow(row);
    in.user = user_.GetWindowText();
}

BOOL CDialogAddNewSOCKSProxy::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (LOWORD(wParam) == 1023 && HIWORD(wParam) == CBN_SELENDOK) {
        OnTypeChanged();
        return TRUE;
    }
    return CNodeDialogBase::OnCommand(wParam, lParam);
}

// ---- SS/SSR -----------------------------------------------------------------

CDialogAddNewSSRProxy::CDialogAddNewSSRProxy(int editMode, CWnd* parent)
    : CNodeDialogBase(&SSRTemplate(), editMode, parent) {}

CDialogAddNewSSRProxy::~CDialogAddNewSSRProxy() {
    // The popup's window is destroyed before the unique_ptr frees the object.
    if (linkPopup_) linkPopup_->DestroyWindow();
}

void CDialogAddNewSSRProxy::InitTypeControls() {
    SubclassDlgItem(1149, &method_);
    SubclassDlgItem(1010, &protocol_);
    SubclassDlgItem(1012, &obfs_);
    SubclassDlgItem(1011, &protocolParam_);
    SubclassDlgItem(1134, &obfsParam_);
    if (CWnd* w = GetDlgItem(1030)) w->SetWindowText(T("Encryption:"));
    if (CWnd* w = GetDlgItem(1017))
        w->GetWidget()->setToolTip(QString::fromStdWString(T("Add proxy from link( Support SS/SSR link )")));
    // The link popup is created hidden and shown only by the link button.
    linkPopup_ = std::make_unique<CDialogAddFromLink>(this);
    linkPopup_->Create();
    linkPopup_->ShowWindow(SW_HIDE);

    // Each combo item keeps the address of its row in these member vectors. The vectors must not
    // grow after this, or the stored pointers would dangle.
    CopyProtocolTable(protocolRows_);
    CopyObfsTable(obfsRows_);
    for (NameFlagEntry& row : protocolRows_) protocol_.AddItem(W(row.name), &row);
    for (NameFlagEntry& row : obfsRows_) obfs_.AddItem(W(row.name), &row);
    std::vector<std::string> ciphers;
    CopyCipherTable(ciphers);
    for (const std::string& c : ciphers) method_.AddItem(W(c), nullptr);
    // Defaults are chosen only when adding. Editing leaves the selection to LoadTypeFields.
    if (!editMode_) {
        method_.SetCurSel(0);
        protocol_.SetCurSel(0);
        obfs_.SetCurSel(0);
        if (CWnd* w = GetDlgItem(1169)) w->SetWindowText(T("Add and activate it"));
        UpdateParamEdits();
    }
}

void CDialogAddNewSSRProxy::LoadTypeFields(const CNodeDescription& d) {
    method_.SetCurSel(IndexOfCipherName(d.method));
    protocol_.SetCurSel(IndexOfProtocolName(d.protocol));
    obfs_.SetCurSel(IndexOfObfsName(d.obfs));
    protocolParam_.SetWindowText(W(d.protocolParam));
    obfsParam_.SetWindowText(W(d.obfsParam));
    if (CWnd* w = GetDlgItem(1169)) w->SetWindowText(T("Edit and activate it"));
    UpdateParamEdits();
}

void CDialogAddNewSSRProxy::UpdateParamEdits() {
    // A disabled edit keeps its text, and Save still reads it.
    if (int row = protocol_.GetCurSel(); row >= 0)
        protocolParam_.EnableWindow(
            reinterpret_cast<NameFlagEntry*>(protocol_.GetItemData(row))->takes_parameter);
    if (int row = obfs_.GetCurSel(); row >= 0)
        obfsParam_.EnableWindow(reinterpret_cast<NameFlagEntry*>(obfs_.GetItemData(row))->takes_parameter);
}

void CDialogAddNewSSRProxy::FillTypeFields(NodeFormInput& in) {
    // SS/SSR always stores this fixed type, whereas SOCKS derives its type from the selected row.
    in.type = 6;
    // No selection gives empty text rather than a read at index -1.
    auto text = [](CComboBox& c) { return c.GetCurSel() < 0 ? std::wstring() : c.GetLBText(c.GetCurSel()); };
    in.method = text(method_);
    in.protocol = text(protocol_);
    in.obfs = text(obfs_);
    in.protocolParam = protocolParam_.GetWindowText();
    in.obfsParam = obfsParam_.GetWindowText();
}

// A node parsed from a link fills the server, cipher and parameter fields. Group and route are
// left as they are, and the country comes from the lookup started at the end.
void CDialogAddNewSSRProxy::FillFromNode(CNodeInfo* node) {
    if (!node) return;
    CNodeDescription d = node->GetSettings();
    server_.SetWindowText(W(d.host));
    port_.SetWindowText(std::to_wstring(d.port));
    password_.SetWindowText(W(d.password));
    protocolParam_.SetWindowText(W(d.protocolParam));
    obfsParam_.SetWindowText(W(d.obfsParam));
    remarks_.SetWindowText(W(d.remarks));
    method_.SetCurSel(IndexOfCipherName(d.method));
    protocol_.SetCurSel(IndexOfProtocolName(d.protocol));
    obfs_.SetCurSel(IndexOfObfsName(d.obfs));
    StartGeolocation();
}

BOOL CDialogAddNewSSRProxy::OnCommand(WPARAM wParam, LPARAM lParam) {
    int id = LOWORD(wParam), code = HIWORD(wParam);
    if ((id == 1010 || id == 1012) && code == CBN_SELENDOK) {
        UpdateParamEdits();
        return TRUE;
    }
    // The popup goes at the link button's bottom-right corner in screen coordinates, keeping its
    // own size. It is shown, then emptied and given focus.
    if (id == 1017 && code == BN_CLICKED && linkPopup_) {
        CRect r;
        GetDlgItem(1017)->GetWindowRect(&r);
        CRect own;
        linkPopup_->GetWindowRect(&own);
        linkPopup_->MoveWindow(r.right, r.bottom, own.Width(), own.Height());
        linkPopup_->ShowWindow(SW_SHOW);
        linkPopup_->ClearLink();
        return TRUE;
    }
    return CNodeDialogBase::OnCommand(wParam, lParam);
}

// ---- link popup -------------------------------------------------------------

CDialogAddFromLink::CDialogAddFromLink(CDialogAddNewSSRProxy* owner)
    : CDialog(&LinkTemplate(), owner), owner_(owner) {}

BOOL CDialogAddFromLink::OnInitDialog() {
    // The popup is made borderless and owned by the SS/SSR dialog before its items are subclassed.
    MakeBorderlessPopup(this, owner_);
    SubclassDlgItem(1032, &link_);
    SubclassDlgItem(IDOK, &okButton_);
    SubclassDlgItem(IDCANCEL, &cancelButton_);
    SetWindowText(T("Add server from proxy link."));
    if (CWnd* w = GetDlgItem(IDOK)) w->SetWindowText(T("OK"));
    if (CWnd* w = GetDlgItem(IDCANCEL)) w->SetWindowText(T("Cancel"));
    return TRUE;
}

void CDialogAddFromLink::ClearLink() {
    link_.SetWindowText(L"");
    link_.SetFocus();
}

// Empty input asks for a link. A failed parse shows the parser's refusal when it gave one,
// otherwise a generic message, and leaves the popup open. On success the owner copies the node's
// settings before the parsed node is freed. The popup is hidden, not closed, so the link button
// can show it again.
void CDialogAddFromLink::OnOK() {
    std::wstring text = TrimW(link_.GetWindowText());
    if (text.empty()) {
        ShowMessageBox(Translate("Please enter the proxy link( Support shadowsocks link )."), 0);
        return;
    }
    std::string refusal;
    std::unique_ptr<CNodeInfo> node(ParseProxyLink(PrepareSingleLink(text), &refusal));
    if (!node) {
        ShowMessageBox(refusal.empty() ? Translate("Can not resolve this link.") : refusal.c_str(), 0);
        return;
    }
    if (owner_) owner_->FillFromNode(node.get());
    ShowWindow(SW_HIDE);
}
