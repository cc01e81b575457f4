/*
 * Builds the application's small dialogs from static in-code templates and wires their controls by
 * the ids those templates assign, so any id a handler looks up must match its template entry. The
 * proxy picker lists the node manager's nodes, keeps each node pointer in its row and hands the
 * chosen one back. The log viewer, cautions box and about box fill their controls once in
 * OnInitDialog. The traffic panel embeds itself in its parent and redraws every second from timer
 * 3526. The batch-add dialog splits its edit's text into links and adds each to the node manager.
 */
#include "ui/DialogSmall.h"

#include <QFont>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTextEdit>

#include "catalogue/NodeMgr.h"
#include "catalogue/WexAuthorization.h"
#include "foundation/Deployment.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "ui/Language.h"
#include "ui/NodeForm.h"
#include "ui/SkelderApp.h"

namespace {

// Looks up a UTF-8 translation by its id and widens it for the window-text calls.
std::wstring T(const char* id) { return Utf8ToWideString(Translate(id)); }

const DialogTemplate& PickerTemplate() {
    // Runs on every call, before the static below is first built, so the list control classes
    // exist before the template is used.
    RegisterListControlClasses();
    // Built once, on the first call, and shared by every dialog created from this template.
    static const DialogTemplate t{
        WS_CAPTION | WS_SYSMENU,
        220,
        200,
        L"Select proxy",
        {
            {L"SysListView32", L"", 1110, 6, 6, 208, 166, 0},
            {L"BUTTON", L"Add", 1060, 6, 178, 60, 15, BS_PUSHBUTTON},
            {L"BUTTON", L"Select", 1211, 154, 178, 60, 15, BS_DEFPUSHBUTTON | WS_DISABLED},
        }};
    return t;
}

const DialogTemplate& LogsTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t{WS_CAPTION | WS_SYSMENU,
                                  300,
                                  200,
                                  L"Action logs",
                                  {
                                      {L"RICHEDIT50W", L"", 1049, 0, 0, 300, 200, ES_MULTILINE | ES_READONLY},
                                  }};
    return t;
}

const DialogTemplate& CautionsTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t{WS_CAPTION,
                                  300,
                                  220,
                                  L"Cautions",
                                  {
                                      {L"RICHEDIT50W", L"", 1182, 6, 6, 288, 184, ES_MULTILINE | ES_READONLY},
                                      {L"BUTTON", L"Accept", 1183, 160, 198, 64, 15, BS_DEFPUSHBUTTON},
                                      {L"BUTTON", L"Decline", 1184, 230, 198, 64, 15, BS_PUSHBUTTON},
                                  }};
    return t;
}

const DialogTemplate& TrafficTemplate() {
    // No style, no caption and no controls: the panel only paints itself, and OnInitDialog
    // re-parents it into the main window.
    static const DialogTemplate t{0, 240, 36, L"", {}};
    return t;
}

const DialogTemplate& BatchTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t{WS_CAPTION | WS_SYSMENU,
                                  300,
                                  170,
                                  L"Batch add from SS/SSR link.",
                                  {
                                      {L"STATIC", L"", 1033, 6, 6, 288, 10, 0},
                                      {L"RICHEDIT50W", L"", 1032, 6, 18, 288, 126, ES_MULTILINE},
                                      {L"BUTTON", L"Add", IDOK, 230, 150, 64, 15, BS_DEFPUSHBUTTON},
                                  }};
    return t;
}

const DialogTemplate& AboutTemplate() {
    static const DialogTemplate t{WS_CAPTION | WS_SYSMENU,
                                  220,
                                  150,
                                  L"About",
                                  {
                                      {L"STATIC", L"Orvex", 1100, 8, 6, 200, 12, 0},
                                      {L"STATIC", L"Version:", 1101, 8, 22, 60, 10, 0},
                                      {L"STATIC", L"", 1013, 70, 22, 140, 10, 0},
                                      {L"STATIC", L"Build Time:", 1102, 8, 36, 60, 10, 0},
                                      {L"STATIC", L"", 1014, 70, 36, 140, 10, 0},
                                      {L"STATIC", L"Website:", 1103, 8, 50, 60, 10, 0},
                                      {L"STATIC", L"", 1015, 70, 50, 140, 10, SS_NOTIFY},
                                      {L"STATIC", L"Google+", 1047, 8, 66, 48, 10, SS_NOTIFY},
                                      {L"STATIC", L"Twitter", 1048, 60, 66, 48, 10, SS_NOTIFY},
                                      {L"STATIC", L"Telegram group", 1054, 8, 80, 70, 10, SS_NOTIFY},
                                      {L"STATIC", L"Telegram channel", 1055, 90, 80, 80, 10, SS_NOTIFY},
                                      {L"STATIC", L"Skype:", 1104, 8, 98, 60, 10, 0},
                                      {L"EDIT", L"", 1116, 70, 96, 140, 13, ES_READONLY},
                                      {L"STATIC", L"E-mail:", 1105, 8, 116, 60, 10, 0},
                                      {L"EDIT", L"", 1004, 70, 114, 140, 13, ES_READONLY},
                                  }};
    return t;
}

}  // namespace

// ---- picker -----------------------------------------------------------------

CDialogSelectProxy::CDialogSelectProxy(CWnd* parent) : CSkinDialog(&PickerTemplate(), parent) {}

// Gives the dialog a white background; returning true reports the colour as set.
bool CDialogSelectProxy::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CDialogSelectProxy::OnInitDialog() {
    // The base class must run first so the template's controls exist before they are subclassed
    // and relabelled.
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1110, &list_);
    SetWindowText(T("Select proxy"));
    GetDlgItem(1060)->SetWindowText(T("Add"));
    // The Add button stays in the template but is hidden, so the picker can only select among
    // existing nodes.
    GetDlgItem(1060)->ShowWindow(SW_HIDE);
    GetDlgItem(1211)->SetWindowText(T("Select"));
    CRect r;
    list_.GetClientRect(&r);
    // One column, 20 pixels narrower than the list's client area; for a 300-pixel-wide client it
    // is 280 wide.
    list_.InsertColumn(0, T("Proxy"), r.Width() - 20);
    FillList();
    // No row is selected after a refill, so Select is disabled until a click picks a row.
    GetDlgItem(1211)->EnableWindow(FALSE);
    return TRUE;
}

// Rebuilds all rows from the node manager's list; row numbers are counted only over non-null
// nodes, so a null entry leaves no gap.
void CDialogSelectProxy::FillList() {
    list_.DeleteAllItems();
    int row = 0;
    for (CNodeInfo* node : CNodeMgr::GetInstance()->GetNodeList()) {
        if (!node) continue;
        list_.InsertItem(row, PickerRowText(*node));
        // The node pointer rides in the row's item data, which Choose reads back; the pointer is
        // only as valid as the node manager keeps the node.
        list_.SetItemData(row, uintptr_t(node));
        ++row;
    }
}

// Closes with IDOK only when a row is selected and it carries a non-null node; otherwise the
// dialog stays open and selected_ is unchanged.
void CDialogSelectProxy::Choose() {
    int row = list_.GetSelectedRow();
    if (row < 0) return;
    if (auto* node = reinterpret_cast<CNodeInfo*>(list_.GetItemData(row))) {
        selected_ = node;
        EndDialog(IDOK);
    }
}

BOOL CDialogSelectProxy::OnCommand(WPARAM wParam, LPARAM) {
    int id = LOWORD(wParam), code = HIWORD(wParam);
    // Select clicked and a double click on the list both choose; a single click only updates
    // whether Select is enabled.
    if (id == 1211 && code == BN_CLICKED)
        Choose();
    else if (id == 1110 && code == NM_DBLCLK)
        Choose();
    else if (id == 1110 && code == NM_CLICK)
        GetDlgItem(1211)->EnableWindow(list_.GetSelectedRow() >= 0);
    else
        return FALSE;
    return TRUE;
}

// ---- log viewer -------------------------------------------------------------

CDialogShowLogs::CDialogShowLogs(const std::vector<std::wstring>& lines, CWnd* parent)
    : CSkinDialog(&LogsTemplate(), parent), lines_(lines) {}

// Fills the read-only rich edit from lines_, each followed by CR LF so every entry is on its own
// line, all in black.
BOOL CDialogShowLogs::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1049, &log_);
    CRect r;
    GetClientRect(&r);
    // Sized 2 pixels short of the dialog's client area in each direction, from the top-left
    // corner.
    log_.MoveWindow(0, 0, r.Width() - 2, r.Height() - 2);
    log_.Init();
    for (const std::wstring& line : lines_) {
        log_.AppendText(line, RGB(0, 0, 0));
        log_.AppendText(L"\r\n", RGB(0, 0, 0));
    }
    SetWindowText(T("Action logs"));
    return TRUE;
}

// ---- cautions ---------------------------------------------------------------

CDialogCautions::CDialogCautions(std::wstring text)
    : CSkinDialog(&CautionsTemplate(), nullptr), text_(std::move(text)) {
    // closeBox_ is cleared here, and OnOK and OnCancel are empty overrides, so only the Accept and
    // Decline buttons close this dialog.
    closeBox_ = 0;
}

bool CDialogCautions::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CDialogCautions::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1182, &edit_);
    SetWindowText(T("Cautions"));
    GetDlgItem(1183)->SetWindowText(T("Accept"));
    GetDlgItem(1184)->SetWindowText(T("Decline"));
    // Set as plain text, so the cautions text is not read as rich-text markup.
    edit_.SetPlainText(text_);
    return TRUE;
}

BOOL CDialogCautions::OnCommand(WPARAM wParam, LPARAM) {
    int id = LOWORD(wParam);
    // Only button clicks are handled; every other notification goes to default handling.
    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
    if (id == 1183)
        EndDialog(IDOK);
    else if (id == 1184)
        EndDialog(IDCANCEL);
    else
        return FALSE;
    return TRUE;
}

// Shows the cautions modally with no parent and blocks until the user accepts or declines.
int ShowCautions() {
    CDialogCautions dlg(CautionsText());
    return dlg.DoModal() == IDOK ? 1 : 0;
}

// ---- traffic panel ----------------------------------------------------------

CDialogTraffic::CDialogTraffic(CWnd* parent) : CDialog(&TrafficTemplate(), parent) {}

BOOL CDialogTraffic::OnInitDialog() {
    // A child of the main window, drawn inside it rather than as a window
    // of its own.
    if (ParentWindow() && GetWidget()) GetWidget()->setParent(ClientWidgetOf(ParentWindow()), Qt::Widget);
    // Drives OnTimer once a second; only this id is acted on there.
    SetTimer(3526, 1000);
    return TRUE;
}

// Reads the current total, speed and connection count; returns false, without redrawing, when the
// read fails or values_.Update returns false.
bool CDialogTraffic::Tick(bool connected) {
    std::wstring total, speed;
    unsigned connections = 0;
    if (!ReadTrafficValues(connected, total, speed, connections)) return false;
    if (!values_.Update(total, speed, connections)) return false;
    // Counts actual redraw requests, so Repaints() shows how many ticks changed the panel.
    ++repaints_;
    // FALSE keeps the background from being erased separately; OnEraseBkgnd draws the whole panel
    // anyway.
    Invalidate(FALSE);
    return true;
}

void CDialogTraffic::OnTimer(UINT id) {
    if (id != 3526) return;
    CSkelderApp* app = theApp();
    // A missing application object counts as not connected.
    Tick(app && app->IsConnected());
}

// Does all painting during erase and returns true so no separate default erase follows.
bool CDialogTraffic::OnEraseBkgnd(CDC& dc) {
    CRect client;
    GetClientRect(&client);
    // Drawn whole into a memory bitmap and copied in one block, so the panel
    // never flickers through an erased background.
    CMemDC mem(client.Width(), client.Height());
    PaintPanel(mem, client);
    dc.BitBlt(0, 0, mem.Image(), 0, 0, client.Width(), client.Height());
    return true;
}

void CDialogTraffic::PaintPanel(CDC& dc, const CRect& client) {
    dc.FillSolidRect(client, RGB(57, 61, 64));
    dc.SetBkMode(TRANSPARENT);
    // The inner area is inset 10 pixels left and right, 6 at the top and 4 at the bottom.
    CRect inner(client.left + 10, client.top + 6, client.right - 10, client.bottom - 4);
    // Three columns with 10-pixel gaps. For a 400×50 client, inner is 380×40, each column is
    // (380−10)/3 = 123 wide, and columns start at inner.left + 0, 133 and 266.
    int columnWidth = (inner.Width() - 10) / 3;
    // The label row takes 30% of the inner height less the 6-pixel gap; with inner height 40 that
    // is 34×30/100 = 10 pixels, and the value row fills the rest.
    int labelHeight = (inner.Height() - 6) * 30 / 100;
    QFont label("Arial");
    label.setPixelSize(14);
    QFont value("Arial");
    value.setPixelSize(18);
    value.setWeight(QFont::Black);
    const char* labels[] = {"Traffic Statistics:", "Live Speed:", "Connections:"};
    // Each value lines up with the label at the same index: total, speed, then connection count.
    std::wstring values[] = {values_.total, values_.speed, std::to_wstring(values_.connections)};
    // Single line, & shown literally, cut with an ellipsis when too long, drawn without clipping.
    UINT format = DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS | DT_NOCLIP;
    for (int i = 0; i < 3; ++i) {
        int left = inner.left + i * (columnWidth + 10);
        CRect top(left, inner.top, left + columnWidth, inner.top + labelHeight);
        dc.SelectFont(label);
        dc.SetTextColor(RGB(119, 132, 137));
        dc.DrawText(T(labels[i]), &top, format);
        // The value row starts 6 pixels below the label row and runs to the inner bottom.
        CRect bottom(left, top.bottom + 6, left + columnWidth, inner.bottom);
        dc.SelectFont(value);
        dc.SetTextColor(RGB(255, 255, 255));
        dc.DrawText(values[i], &bottom, format);
    }
}

// ---- select-all edit --------------------------------------------------------

bool CEditEx::PreTranslateKey(unsigned virtualKey, bool ctrl, bool) {
    // Any key that is not the select-all chord is left for normal handling.
    if (!IsSelectAllKey(virtualKey, ctrl)) return false;
    // Selects all in whichever single- or multi-line editor backs this control; the key counts as
    // consumed either way.
    if (auto* e = qobject_cast<QLineEdit*>(GetWidget())) e->selectAll();
    if (auto* t = qobject_cast<QTextEdit*>(GetWidget())) t->selectAll();
    return true;
}

namespace {

// A multi-line edit's clicks land on its viewport, beside the window's own
// message path: its double clicks are handed back to the window that owns
// the edit at that moment (none once the window object is gone).
class CDoubleClickRelay : public QObject {
public:
    // Parented to the edit, so the filter is destroyed together with it.
    explicit CDoubleClickRelay(QWidget* edit) : QObject(edit), edit_(edit) {}
    // Consumes only left-button double clicks, and only while an owner is registered; every other
    // event passes through.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::MouseButtonDblClick ||
            static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton)
            return false;
        CLayerWidgetHook* hook = HookOf(edit_);
        if (!hook || !hook->owner) return false;
        // Sends a double click to the owning window's WindowProc, where CEditEx turns it into
        // select-all.
        hook->owner->WindowProc(WM_LBUTTONDBLCLK, 0, 0);
        return true;
    }

private:
    QWidget* edit_;
};

}  // namespace

void CEditEx::PreSubclassWindow() {
    // Only a multi-line editor gets the filter; a single-line one receives its double clicks
    // through the window's own message path.
    if (auto* t = qobject_cast<QTextEdit*>(GetWidget()))
        t->viewport()->installEventFilter(new CDoubleClickRelay(t));
}

LRESULT CEditEx::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDBLCLK) {
        // A double click does what Ctrl+A does: 65 is the virtual-key code for A, passed with Ctrl
        // held.
        PreTranslateKey(65, true, false);
        return 0;
    }
    // Every other message keeps the rich edit's behaviour.
    return CRichEditCtrl::WindowProc(message, wParam, lParam);
}

// ---- batch add --------------------------------------------------------------

CDialogBatchAddFromLink::CDialogBatchAddFromLink(CWnd* parent) : CSkinDialog(&BatchTemplate(), parent) {}

bool CDialogBatchAddFromLink::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CDialogBatchAddFromLink::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1032, &edit_);
    SetWindowText(T("Batch add from SS/SSR link."));
    // The prompt names the separators SplitBatchLinks accepts: comma, space and newline.
    GetDlgItem(1033)->SetWindowText(T("Input SS/SSR link below( Seperated by comma, space, newline )"));
    GetDlgItem(IDOK)->SetWindowText(T("Add"));
    return TRUE;
}

// Adds every parsed link through the node manager and closes with IDOK, even when none were added.
void CDialogBatchAddFromLink::OnOK() {
    std::vector<std::string> links = SplitBatchLinks(edit_.GetPlainText());
    // With no links found, the dialog stays open and shows a prompt.
    if (links.empty()) {
        ShowMessageBox(Translate("Input shadowsocks server link please."), 0);
        return;
    }
    // addedCount_ counts only links the node manager accepted, so GetAddedCount can be lower than
    // the number of links.
    for (const std::string& link : links)
        if (CNodeMgr::GetInstance()->AddNodeFromLink(link)) ++addedCount_;
    EndDialog(IDOK);
}

// ---- about ------------------------------------------------------------------

CAboutDlg::CAboutDlg() : CSkinDialog(&AboutTemplate(), nullptr) {}

bool CAboutDlg::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CAboutDlg::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    GetDlgItem(1013)->SetWindowText(L"2.3");
    wchar_t build[128];
    // The build field shows the compile time and date, then a dot and the relay's local port; the
    // buffer holds at most 128 characters including the terminator.
    std::swprintf(build, 128, L"%ls.%d", Utf8ToWideString(__TIME__ " " __DATE__).c_str(),
                  int(RelayGetLocalPort()));
    GetDlgItem(1014)->SetWindowText(build);
    SetWindowText(T("About"));
    const CWexAuthorization& brand = *CWexAuthorization::GetInstance();
    // The home page's text is set before subclassing so the link sizes
    // itself to it; the other links keep their template texts.
    GetDlgItem(1015)->SetWindowText(
        Utf8ToWideString(CDeployment::GetInstance().Get("brand_home_page").c_str()));
    // Each entry pairs a link control id with its target and tooltip text; the five entries fill
    // links_ in this order.
    struct L {
        int id;
        std::wstring url, tip;
    } links[] = {{1015, brand.GetHomePageUrl(), brand.GetHomePageUrl()},
                 {1047, brand.GetSocialPage1Url(), L"Google+"},
                 {1048, brand.GetSocialPage2Url(), L"Twitter"},
                 {1054, brand.GetChatAccountUrl(), L"Telegram group"},
                 {1055, brand.GetChatNewsUrl(), L"Telegram channel"}};
    // The count must match both links[] and links_[5].
    for (int i = 0; i < 5; ++i) {
        SubclassDlgItem(links[i].id, &links_[i]);
        links_[i].SetURL(links[i].url, links[i].tip);
    }
    GetDlgItem(1116)->SetWindowText(L"quarrystep");
    GetDlgItem(1004)->SetWindowText(
        Utf8ToWideString(CDeployment::GetInstance().Get("brand_contact_email").c_str()));
    return TRUE;
}
