// The node and mode selectors: labels (with their byte limits), the
// latency cells by pixel, group order and sorting, and the stored mode
// index that is out of range.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "UiTestSupport.h"
#include "catalogue/NodeMgr.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/ProxyModeMgr.h"
#include "node/NodeInfo.h"
#include "ui/NodeComboBoxes.h"
#include "ui/platform/ListControls.h"

namespace {

struct ComboHost {
    const DialogTemplate t = {
        WS_CAPTION, 200, 60, L"Combo", {{L"COMBOBOX", L"", 100, 5, 5, 190, 80, CBS_OWNERDRAWFIXED}}};
    CDialog dialog{&t, nullptr};
    CProxyListGroupComboBoxWithIcons nodes;
    ComboHost() {
        RegisterListControlClasses();
        dialog.Create();
        dialog.SubclassDlgItem(100, &nodes);
    }
};

std::unique_ptr<CNodeInfo> MakeNode(int type, const std::string& host, int port, const std::string& remarks,
                                    const std::string& group) {
    auto n = std::make_unique<CNodeInfo>();
    n->type = type;
    n->host = host;
    n->port = uint16_t(port);
    n->remarks = remarks;
    n->group = group;
    return n;
}

TEST(NodeCombo, LabelsAndTheirByteLimits) {
    auto socks = MakeNode(5, "1.2.3.4", 1080, "", "");
    EXPECT_EQ(NodeRowLabel(*socks, false), "[S5] 1.2.3.4:1080");
    EXPECT_EQ(NodeRowLabel(*socks, true), "[S5] Default Group -> 1.2.3.4:1080");
    auto ss = MakeNode(6, "h", 1, "Tokyo", "Asia");
    EXPECT_EQ(NodeRowLabel(*ss, false), "[SR] Tokyo");
    EXPECT_EQ(NodeRowLabel(*ss, true), "[SR] Asia -> Tokyo");

    // Three-byte characters across both limits: cut before the split one.
    std::string wide;
    for (int i = 0; i < 400; ++i) wide += "\xe6\x97\xa5";
    auto longRemarks = MakeNode(6, "h", 1, wide, wide);
    std::string label = NodeRowLabel(*longRemarks, true);
    // The group prefix alone stops at 99 bytes: 33 characters and no more.
    EXPECT_EQ(label.find(" -> "), std::string::npos);
    EXPECT_EQ(label.compare(5, 99, wide.substr(0, 99)), 0);
    EXPECT_LE(label.size(), kNodeLabelMaxBytes);
    EXPECT_GT(label.size(), kNodeLabelMaxBytes - 3);
    EXPECT_FALSE(Utf8ToWideString(label).empty());
    EXPECT_NE(static_cast<unsigned char>(label.back()) & 0xC0, 0xC0);  // no lead byte left dangling
    struct Case {
        std::string text;
        size_t max;
        std::string want;
    } cuts[] = {
        {"abc", 2, "ab"}, {"a\xc3\xa9", 2, "a"}, {"a\xc3\xa9", 3, "a\xc3\xa9"}, {"\xe6\x97\xa5z", 2, ""}};
    for (const Case& c : cuts) EXPECT_EQ(CutUtf8(c.text, c.max), c.want) << c.text;
}

TEST(NodeCombo, LatencyCellColoursByPixel) {
    ComboHost host;
    struct Case {
        uint32_t latency;
        COLORREF colour;
    } cases[] = {{0, RGB(255, 255, 255)},   {100, RGB(50, 255, 56)},  {101, RGB(159, 255, 162)},
                 {300, RGB(255, 210, 174)}, {400, RGB(255, 164, 91)}, {401, RGB(255, 134, 74)}};
    for (const Case& c : cases) {
        auto node = MakeNode(5, "1.2.3.4", 1080, "", "");
        node->latencyMs = c.latency;
        host.nodes.ResetContent();
        int g = host.nodes.AddGroup(L"G", false);
        int row = host.nodes.AddNodeRow(L"label", g, node.get());
        host.nodes.SetItemHeight(row, 20);
        QImage img = host.nodes.RenderListRow(row, 300, false);
        // The cell is the last 18 % of the row; probe its right end, clear of the text.
        EXPECT_EQ(Px(img, 297, 2), Rgb(c.colour)) << c.latency;
        // The label area of an unselected row is white, of a selected one highlighted.
        EXPECT_EQ(Px(img, 40, 1), Rgb(RGB(255, 255, 255)));
        host.nodes.ResetContent();
    }
}

TEST(NodeCombo, GroupsKeepRegistrationOrderAndSortedGroupsSort) {
    ComboHost host;
    auto& c = host.nodes;
    int late = c.AddGroup(L"Late", true);
    int early = c.AddGroup(L"Early", false);
    EXPECT_EQ(c.AddGroup(L"late", true), late);  // found case-insensitively
    CNodeInfo a, b, d;
    c.AddNodeRow(L"b", early, &b);
    c.AddNodeRow(L"zeta", late, &a);
    c.AddNodeRow(L"Alpha", late, &d);
    c.AddNodeRow(L"alpha", late, &a);
    // Late was registered first, so its header comes first although its row came second.
    std::vector<std::wstring> texts;
    for (int r = 0; r < c.GetCount(); ++r) texts.push_back(c.GetRowItem(r)->text);
    std::vector<std::wstring> want = {L"Late", L"alpha", L"Alpha", L"zeta", L"Early", L"b"};
    EXPECT_EQ(texts, want);
    EXPECT_EQ(c.GetFirstSelectableRow(), 1);
    EXPECT_EQ(c.GetPrevSelectableRow(5), 3);
    EXPECT_EQ(c.GetPrevSelectableRow(1), -1);
    EXPECT_FALSE(c.IsRowSelectable(0));
}

struct CountedRow : CGroupComboBoxItem {
    static inline int alive = 0;
    explicit CountedRow(CGroupComboBox* owner) : CGroupComboBoxItem(L"row", nullptr, owner) { ++alive; }
    ~CountedRow() override { --alive; }
    void Draw(CDC&, const DRAWITEMSTRUCT&) override {}
};

// Row objects go with their rows on a refill, and with the combo when its
// window (and so its widget) went first, as the main window's does.
TEST(NodeCombo, RowObjectsGoOnRefillAndAfterTheWindowWent) {
    {
        ComboHost host;
        int g = host.nodes.AddGroup(L"G", false);
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(host.nodes.AddGroupItem(new CountedRow(&host.nodes), g), CB_ERR);
        host.nodes.DeleteRow(2);
        EXPECT_EQ(CountedRow::alive, 2);
        host.nodes.ResetContent();
        EXPECT_EQ(CountedRow::alive, 0);
        for (int i = 0; i < 2; ++i)
            ASSERT_NE(host.nodes.AddGroupItem(new CountedRow(&host.nodes), g), CB_ERR);
        host.dialog.DestroyWindow();
        EXPECT_EQ(host.nodes.GetWidget(), nullptr);
    }
    EXPECT_EQ(CountedRow::alive, 0);
}

TEST(NodeCombo, FillNodesPicksTheWantedOrCurrentNode) {
    ComboHost host;
    CNodeMgr* mgr = CNodeMgr::GetInstance();
    mgr->RemoveNodes(0);
    CNodeDescription d;
    d.host = "10.1.1.1";
    d.port = 1080;
    CNodeInfo* first = mgr->AddNode(0, d);
    CNodeInfo* second = mgr->AddNode(0, d);
    mgr->SetCurrentNode(second);
    host.nodes.FillNodes(second->id);
    EXPECT_EQ(host.nodes.GetNodeAt(host.nodes.GetCurSel()), second);
    host.nodes.FillNodes(-12345);  // no such node: the current one
    EXPECT_EQ(host.nodes.GetNodeAt(host.nodes.GetCurSel()), second);
    mgr->ClearCurrentNode();
    host.nodes.FillNodes(-12345);
    EXPECT_EQ(host.nodes.GetCurSel(), -1);
    (void)first;
}

TEST(NodeCombo, OutOfRangeModeIndexBecomesZeroAndIsSaved) {
    std::string dir = MakeTempFolder();
    mkdir((dir + "/config").c_str(), 0755);
    SetAppFolder(std::wstring(dir.begin(), dir.end()));
    if (CProxyModeMgr::GetInstance()->GetModeList().empty()) {
        auto mode = std::make_unique<CProxyModeItem>();
        mode->name = L"Global";
        CProxyModeMgr::GetInstance()->AddMode(std::move(mode));
    }
    const DialogTemplate t = {WS_CAPTION, 200, 60, L"Modes", {{L"COMBOBOX", L"", 100, 5, 5, 190, 80, 0}}};
    RegisterListControlClasses();
    CDialog dialog(&t, nullptr);
    dialog.Create();
    CComboBoxVantleMode modes;
    dialog.SubclassDlgItem(100, &modes);
    CSettings::GetInstance().last_proxymode_index = 5000;
    modes.FillModes();
    EXPECT_EQ(modes.GetCurSel(), 0);
    EXPECT_EQ(CSettings::GetInstance().last_proxymode_index, 0);
    CSettings::GetInstance().last_proxymode_index = 7;
    CSettings::GetInstance().Load();
    EXPECT_EQ(CSettings::GetInstance().last_proxymode_index, 0);
    RemoveTree(dir);
}

}  // namespace
