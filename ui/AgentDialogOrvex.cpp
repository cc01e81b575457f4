/*
 * Adapts DialogOrvexBase into a main window with a web page on top. It overrides the base's hooks
 * to hide the traffic panel, most footer buttons and the state pictures. The page address is built
 * at construction from the deployment's host, and ShowWebPanel creates the page panel once over
 * the web area's placeholder. LayoutControls first runs the base layout, then moves the group,
 * selectors and CONNECT below the panel, keeping the gaps the base layout left. It then spreads
 * five picture buttons in a row under CONNECT.
 */
#include "ui/AgentDialogOrvex.h"

#include "ui/platform/Resources.h"

#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "ui/DialogLogin.h"
#include "ui/DialogMyDHtmlPage.h"
#include "ui/DialogSmall.h"
#include "ui/Language.h"

namespace {
// These are the ids OnCommand switches on. Only the fourth and fifth buttons open menus.
constexpr int kAgentButtonIds[5] = {1198, 1199, 1200, 1201, 1202};
constexpr int kAgentLabelIds[2] = {1203, 1204};

// The widget's geometry is relative to its parent. A null window or one without a widget yields an
// empty rect, which is why LayoutControls checks widgets first.
CRect RectOf(CWnd* w) {
    QWidget* q = w ? w->GetWidget() : nullptr;
    if (!q) return CRect();
    return CRect(q->x(), q->y(), q->x() + q->width(), q->y() + q->height());
}
}  // namespace

// The address is the host value with "/ad3.html" appended; a host of H gives "H/ad3.html".
// SetWebPageUrl can replace it before ShowWebPanel uses it.
CAgentDialogOrvex::CAgentDialogOrvex(CWnd* parent, IDialogOpener* opener, IConnectionControl* control)
    : DialogOrvexBase(MainWindowTemplate(), parent, opener, control) {
    std::string host = CDeployment::GetInstance().Get("ui_link_host");
    webPageUrl_ = host + "/ad3.html";
}

// The page panel is destroyed in the body, before any member or the base is torn down.
CAgentDialogOrvex::~CAgentDialogOrvex() { webPanel_.reset(); }

BOOL CAgentDialogOrvex::OnInitDialog() {
    // The agent buttons and labels are subclassed before the base initialises the rest of the
    // window. The labels start hidden.
    for (int i = 0; i < 5; ++i) SubclassDlgItem(kAgentButtonIds[i], &agentButtons_[i]);
    for (int i = 0; i < 2; ++i) {
        SubclassDlgItem(kAgentLabelIds[i], &agentLabels_[i]);
        agentLabels_[i].ShowWindow(SW_HIDE);
    }
    return DialogOrvexBase::OnInitDialog();
}

BOOL CAgentDialogOrvex::OnCommand(WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(wParam)) {
        // The first three agent buttons are swallowed without any action.
        case 1198:
        case 1199:
        case 1200:
            return TRUE;
        case 1201:
            ShowMenu(&DialogOrvexBase::BuildSettingsMenu);
            return TRUE;
        case 1202:
            ShowMenu(&DialogOrvexBase::BuildAccountMenu);
            return TRUE;
        default:
            return DialogOrvexBase::OnCommand(wParam, lParam);
    }
}

void CAgentDialogOrvex::CreateTrafficPanel() {
    // The panel exists and counts, but this window's layout has no room
    // for it: the web page takes the top.
    DialogOrvexBase::CreateTrafficPanel();
    // Either entry may be null (no such item, or no panel made), and null entries are skipped.
    for (CWnd* w : std::initializer_list<CWnd*>{GetDlgItem(IDC_TRAFFIC_AREA), trafficPanel_.get()}) {
        if (!w) continue;
        w->EnableWindow(FALSE);
        w->ShowWindow(SW_HIDE);
    }
}

void CAgentDialogOrvex::SetupFooter() {
    // The notice is hidden, and the next line keeps it 16 x 16 at the position SetupStatePictures
    // gave it.
    udpOffNotice_.ShowWindow(SW_HIDE);
    // 16 x 16 where the state pictures' setup placed it.
    if (QWidget* n = udpOffNotice_.GetWidget()) udpOffNotice_.MoveWindow(n->x(), n->y(), 16, 16);
    udpOffNotice_.SetIconImage(LoadIconResource(158, 16));
    addButton_.SetBitmap(235, false);
    deleteButton_.SetBitmap(236, false);
    editButton_.SetBitmap(238, false);
    testButton_.SetBitmap(242, false);
    settingsButton_.SetBitmap(240, false);
    donateButton_.SetBitmap(237, false);
    accountButton_.SetBitmap(239, false);
    modeMgmtButton_.SetBitmap(251, false);
    // The same deployment value serves as both the link's text, after "Powered by ", and its
    // target.
    std::wstring powered = Utf8ToWideString(CDeployment::GetInstance().Get("ui_powered_by_url"));
    poweredByLink_.SetBackgroundColour(RGB(255, 255, 255));
    poweredByLink_.SetLinkText(L"Powered by " + powered);
    poweredByLink_.SetURL(powered);
    // The link and most footer buttons are hidden. Of the agent buttons only the fourth and fifth
    // stay, the two that open menus.
    for (CWnd* w : std::initializer_list<CWnd*>{&poweredByLink_, &newVersionLink_, &settingsButton_,
                                                &donateButton_, &accountButton_, &addButton_, &deleteButton_,
                                                &editButton_, &modeMgmtButton_, &agentButtons_[0],
                                                &agentButtons_[1], &agentButtons_[2]})
        w->ShowWindow(SW_HIDE);
    // The five agent buttons take consecutive resources 246 to 250.
    for (int i = 0; i < 5; ++i) agentButtons_[i].SetBitmap(246 + i, true);
}

// All three pictures are loaded, centred 128 x 128 at y 10, and hidden. For a client width of 400,
// left is 136. The notice then goes to x 274, y 122, so its bottom edge meets the pictures' bottom
// at 138.
void CAgentDialogOrvex::SetupStatePictures() {
    CRect client;
    GetClientRect(&client);
    connectedPicture_.SetBackgroundColor(RGB(255, 255, 255));
    connectedPicture_.LoadFromBitmapResource(137, false);
    disconnectedPicture_.LoadFromBitmapResource(138, false);
    connectingPicture_.LoadFromResource("GIF", 146, false);
    int left = (client.Width() - 128) / 2;
    for (CPictureEx* p : {&connectedPicture_, &disconnectedPicture_, &connectingPicture_}) {
        p->MoveWindow(left, 10, 128, 128);
        p->ShowWindow(SW_HIDE);
    }
    udpOffNotice_.MoveWindow(left + 128 + 10, 10 + 128 - 16, 16, 16);
}

// The connected flag is ignored. Only the connect button's state is refreshed.
void CAgentDialogOrvex::ShowStatePicture(bool) {
    // No state pictures here; the application's state still follows.
    UpdateConnectButton();
}

// The panel is made at most once. It takes the placeholder's rect, the placeholder is hidden, and
// a relayout follows so the controls below track the panel's bottom.
void CAgentDialogOrvex::ShowWebPanel() {
    if (webPanel_) return;
    CWnd* area = GetDlgItem(IDC_WEB_AREA);
    CRect r = RectOf(area);
    if (area) area->ShowWindow(SW_HIDE);
    // The translated loading text goes to the constructor and is set again after Create.
    std::wstring loading = Utf8ToWideString(Translate("Page is loading, please wait..."));
    webPanel_ = std::make_unique<CDialogMyDHtmlPage>(225, webPageUrl_, this, loading);
    webPanel_->Create();
    webPanel_->SetLoadingText(loading);
    webPanel_->MoveWindow(r.left, r.top, r.Width(), r.Height());
    webPanel_->ShowWindow(SW_SHOW);
    LayoutControls();
}

// The first block runs only once every widget and the web panel exist. Before ShowWebPanel the
// window keeps the base layout for those controls.
void CAgentDialogOrvex::LayoutControls() {
    DialogOrvexBase::LayoutControls();
    int statusHeight = GetStatusHeight();
    (void)statusHeight;
    CRect client;
    GetClientRect(&client);
    CWnd* group = GetDlgItem(IDC_GROUP);
    CWnd* modeLabel = GetDlgItem(IDC_MODE_LABEL);
    CWnd* link = &poweredByLink_;
    if (group && modeLabel && nodeCombo_.GetWidget() && modeCombo_.GetWidget() && testButton_.GetWidget() &&
        connectButton_.GetWidget() && webPanel_ && webPanel_->GetWidget()) {
        CRect web = RectOf(webPanel_.get());
        CRect g = RectOf(group), node = RectOf(&nodeCombo_), mode = RectOf(&modeCombo_);
        CRect test = RectOf(&testButton_), connect = RectOf(&connectButton_);
        // Gaps are measured from the base layout and taken absolute. If the group's top is at 150
        // and the web bottom at 200, g1 is 50 and the group moves to 250.
        int g1 = std::abs(g.top - web.bottom), g2 = std::abs(node.top - g.top);
        int g3 = std::abs(mode.top - node.bottom), g4 = std::abs(connect.top - g.bottom);
        group->MoveWindow(g.left, web.bottom + g1, g.Width(), g.Height());
        g = RectOf(group);
        // The test button becomes a square of its smaller side. The powered-by link's left x
        // serves as the right margin.
        int side = std::min(test.Width(), test.Height());
        int margin = RectOf(link).left;
        testButton_.MoveWindow(client.right - margin - side, node.top, side, side);
        test = RectOf(&testButton_);
        int nodeTop = g.top + g2;
        // The node selector stretches to 5 px short of the test button. The mode selector copies
        // its width, and its label sits 2 px lower.
        nodeCombo_.MoveWindow(node.left, nodeTop, test.left - 5 - node.left, node.Height());
        node = RectOf(&nodeCombo_);
        CRect ml = RectOf(modeLabel);
        modeLabel->MoveWindow(ml.left, node.bottom + g3 + 2, ml.Width(), ml.Height());
        modeCombo_.MoveWindow(node.left, node.bottom + g3, node.Width(), mode.Height());
        mode = RectOf(&modeCombo_);
        // The mode button sits under the test button with the same side, aligned to the mode
        // selector's top.
        modeMgmtButton_.MoveWindow(test.left, mode.top, side, side);
        connectButton_.MoveWindow(connect.left, g.bottom + g4, connect.Width(), connect.Height());
        webPanel_->Invalidate(FALSE);
    }
    // Each button gets an equal share: gap is one tenth of the width left after the five buttons,
    // so there is one gap at each end and two between buttons. With a width of 400 and buttons 40
    // wide, gap is 20 and x runs 20, 100, 180, 260, 340.
    if (agentButtons_[0].GetWidget() && agentButtons_[4].GetWidget() && connectButton_.GetWidget()) {
        CRect connect = RectOf(&connectButton_);
        CRect first = RectOf(&agentButtons_[0]);
        if (agentLabels_[0].GetWidget() && agentLabels_[1].GetWidget()) {
            CRect l0 = RectOf(&agentLabels_[0]), l1 = RectOf(&agentLabels_[1]);
            // The first label takes the buttons' row y, and the second sits 10 px below the first.
            agentLabels_[0].MoveWindow(l0.left, connect.bottom + 20, l0.Width(), l0.Height());
            agentLabels_[1].MoveWindow(l1.left, connect.bottom + 20 + l0.Height() + 10, l1.Width(),
                                       l1.Height());
        }
        int w = first.Width(), h = first.Height();
        int gap = (client.Width() - 5 * w) / 10;
        int x = gap;
        for (auto& b : agentButtons_) {
            b.MoveWindow(x, connect.bottom + 20, w, h);
            x += w + 2 * gap;
        }
    }
}
