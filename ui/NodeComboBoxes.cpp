/*
 * Builds and draws the node, country and proxy-mode combos. The node combo groups nodes by their
 * group name, one unsorted header per name, and each row keeps a pointer to its node. Rows draw a
 * flag, a label cut to a byte limit and a coloured latency cell. The closed field rebuilds its
 * label from the node when it is painted. The simpler combos show plain strings with an indent,
 * plus an image chosen by row or by mode type.
 */
#include "ui/NodeComboBoxes.h"

#include <QFontMetrics>

#include "catalogue/AgentConfig.h"
#include "catalogue/CountryTable.h"
#include "catalogue/NodeMgr.h"
#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/ProxyModeMgr.h"
#include "node/NodeInfo.h"
#include "ui/Language.h"
#include "ui/platform/SysColors.h"

namespace {

struct NodeLabelFields {
    std::string type, remarks, host, group;
    int port = 0;
};

// Copies the fields under the node's settings lock, so a label comes from one snapshot; the type
// label is fetched before the lock is taken.
NodeLabelFields ReadFields(const CNodeInfo& node) {
    NodeLabelFields f;
    node.GetTypeLabel(f.type);
    auto lock = node.LockSettings();
    f.remarks = node.remarks;
    f.host = node.host;
    f.group = node.group;
    f.port = node.port.load();
    return f;
}

std::wstring Wide(const std::string& utf8) { return Utf8ToWideString(utf8); }

void DrawFlag(CDC& dc, const CImageList* images, int index, const CRect& request) {
    if (!images || index < 0) return;
    QImage flag = images->GetIcon(index);
    if (flag.isNull()) return;
    // The flag is drawn at x = 4. In a 16-px-high rect it sits at the top; in any other height it
    // is drawn one pixel lower.
    int y = request.Height() == 16 ? request.top : request.top + 1;
    dc.Painter()->drawImage(4, y, flag);
}

}  // namespace

// With "é" (two bytes) and maxBytes 1, text[1] is a continuation byte, so end becomes 0 and the
// result is empty. text[end] is in range because size exceeds maxBytes.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string NodeGroupName(const CNodeInfo& node) {
    std::string group;
    {
        auto lock = node.LockSettings();
        group = node.group;
    }
    return group.empty() ? std::string(Translate("Default Group")) : group;
}

std::string NodeRowLabel(const CNodeInfo& node, bool withGroupPrefix) {
    NodeLabelFields f = ReadFields(node);
    std::string prefix;
    if (withGroupPrefix) {
        std::string group = f.group.empty() ? std::string(Translate("Default Group")) : f.group;
        // The cut includes the " -> ", so a long group name can lose part of the arrow.
        prefix = CutUtf8(group + " -> ", kGroupPrefixMaxBytes);
    }
    std::string label;
    if (!f.remarks.empty())
        label = "[" + f.type + "] " + prefix + f.remarks;
    else if (IsAgentConfigLoaded() && IsHiddenIpPort())
        label = "[-] -:-";
    else
        label = "[" + f.type + "] " + prefix + f.host + ":" + std::to_string(f.port);
    return CutUtf8(label, kNodeLabelMaxBytes);
}

void DrawLatencyCell(CDC& dc, const CRect& cell, const CNodeInfo* node) {
    // Without a node the cell is not filled and reads "0 ms".
    int latency = node ? int(node->latencyMs.load()) : 0;
    if (node) dc.FillSolidRect(cell, GetLatencyColor(latency));
    dc.SetTextColor(RGB(0, 0, 0));
    dc.SetBkMode(TRANSPARENT);
    CRect text = cell;
    text.left += 2;
    dc.DrawText(std::to_wstring(latency) + L" ms", &text, DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

void CProxyListGroupComboBoxItemWithIcon::Draw(CDC& dc, const DRAWITEMSTRUCT& request) {
    if (request.itemID < 0) return;
    const CRect& q = request.rcItem;
    CRect r = q;
    r.left += 30;
    // The rightmost 18% of the full row holds the latency cell: a 200-px row gives w = 36. The
    // text starts 30 px in, leaving room for the flag.
    int w = (q.right - q.left) * 18 / 100;
    CRect textArea(r.left, r.top, r.right - w, r.bottom);
    CRect cell(r.right - w, r.top, r.right, r.bottom);
    bool selected = request.itemState & (ODS_SELECTED | ODS_FOCUS);
    dc.FillSolidRect(textArea, selected ? GetSysColor(COLOR_HIGHLIGHT) : RGB(255, 255, 255));
    dc.SetTextColor(selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : RGB(0, 0, 0));
    dc.SetBkMode(TRANSPARENT);
    auto* node = static_cast<CNodeInfo*>(data);
    // Flags are drawn only when the owner is this combo type, since only it has the image list.
    auto* combo = dynamic_cast<CProxyListGroupComboBoxWithIcons*>(owner);
    if (combo && node) DrawFlag(dc, combo->ImageList(), node->countryIndex.load(), q);
    CRect label = r;
    // The label stops 50 px short of the row's right edge, so it is clipped with an ellipsis
    // before the latency cell.
    label.right -= 50;
    dc.SelectFont(DefaultGuiFont());
    dc.DrawText(text, &label, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    DrawLatencyCell(dc, cell, node);
}

int CProxyListGroupComboBoxWithIcons::AddGroup(const std::wstring& text, bool sorted) {
    // Names match case-insensitively, so nodes whose group names differ only in case share one
    // header. The existing group's index is returned.
    if (HasGroup(text)) return FindGroup(text);
    return AddGroupHeader(new CGroupComboBoxHeader(text, sorted));
}

int CProxyListGroupComboBoxWithIcons::AddNodeRow(const std::wstring& label, int groupIndex, CNodeInfo* node) {
    return AddGroupItem(new CProxyListGroupComboBoxItemWithIcon(label, node, this), groupIndex);
}

void CProxyListGroupComboBoxWithIcons::LoadImageList(int bitmapId) {
    // Once the images load, later calls do nothing; after a failed load, the next call tries
    // again.
    if (!imagesLoaded_) imagesLoaded_ = images_.CreateFromBitmap(bitmapId, 16, RGB(255, 0, 255));
}

int CProxyListGroupComboBoxWithIcons::FillNodes(int selectId) {
    SetAutoWidth(false);
    LoadImageList(139);
    ResetContent();
    CNodeMgr* mgr = CNodeMgr::GetInstance();
    std::vector<CNodeInfo*> nodes = mgr->GetNodeList();
    if (nodes.empty()) return 0;
    for (CNodeInfo* node : nodes) {
        if (!node) continue;
        // Groups are unsorted, so rows keep the manager's node order and headers appear in the
        // order their names are first met.
        int g = AddGroup(Wide(NodeGroupName(*node)), false);
        int r = AddNodeRow(Wide(NodeRowLabel(*node, false)), g, node);
        if (r != CB_ERR) SetItemHeight(r, 20);
    }
    if (GetCount() > 0) {
        // With -1, id 0 is tried first. An id that does not exist falls back to the current node,
        // and a current id of -1 leaves nothing selected.
        int wanted = selectId == -1 ? 0 : selectId;
        if (!mgr->NodeExists(wanted)) wanted = mgr->GetCurrentNodeId();
        if (wanted != -1) SelectNode(wanted);
    }
    // The result is 0 whether or not nodes were added.
    return 0;
}

int CProxyListGroupComboBoxWithIcons::SelectNode(int nodeId) {
    for (int row = 0; row < GetCount(); ++row) {
        CNodeInfo* node = GetNodeAt(row);
        // Returns SetCurSel's result for the first row whose node has this id; -1 when none
        // matches.
        if (node && node->id == nodeId) return SetCurSel(row);
    }
    return -1;
}

CNodeInfo* CProxyListGroupComboBoxWithIcons::GetNodeAt(int row) const {
    CGroupComboBoxItem* item = GetRowItem(row);
    if (!item || item->isHeader) return nullptr;
    return static_cast<CNodeInfo*>(item->data);
}

void CProxyListGroupComboBoxWithIcons::DrawItem(DRAWITEMSTRUCT* dis) {
    CGroupComboBoxItem* item = GetRowItem(dis->itemID);
    if (dis->itemID < 0 || !item) return;
    // The open list's rows draw themselves; this paints the closed field.
    if (!(dis->itemState & ODS_COMBOBOXEDIT)) {
        item->Draw(*dis->pDC, *dis);
        return;
    }
    CDC& dc = *dis->pDC;
    CRect q = dis->rcItem;
    q.left += 30;
    int w = (q.right - q.left) * 18 / 100;
    CRect textArea(q.left, q.top, q.right - w, q.bottom);
    CRect cell(q.right - w, q.top, q.right, q.bottom);
    bool selected = dis->itemState & (ODS_SELECTED | ODS_FOCUS);
    dc.FillSolidRect(textArea, selected ? RGB(100, 100, 100) : RGB(255, 255, 255));
    dc.SetTextColor(selected ? RGB(255, 255, 255) : RGB(0, 0, 0));
    dc.SetBkMode(TRANSPARENT);
    auto* node = static_cast<CNodeInfo*>(item->data);
    std::wstring label = node ? Wide(NodeRowLabel(*node, true)) : item->text;
    CRect labelRect = q;
    labelRect.right -= 50;
    dc.DrawText(label, &labelRect, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    DrawLatencyCell(dc, cell, node);
    // The flag is drawn last, using the full item rect, into the 30-px strip left of the text.
    if (node) DrawFlag(dc, ImageList(), node->countryIndex.load(), dis->rcItem);
}

void CComboBoxIcon::PreSubclassWindow() {
    // Removing CBS_SORT keeps rows in insertion order. The country and mode images depend on that
    // order, since they are picked by row index or follow the order the rows were added in.
    ModifyStyle(CBS_SORT, CBS_DROPDOWN | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS);
}

int CComboBoxIcon::AddItem(const std::wstring& text, void* data) {
    int row = AddString(text);
    // With null data, the row's item data is left unset.
    if (row != CB_ERR && data) SetItemDataPtr(row, data);
    return row;
}

void CComboBoxIcon::LoadImageList(int bitmapId) {
    if (!imagesLoaded_) imagesLoaded_ = images_.CreateFromBitmap(bitmapId, 16, maskColour_);
}

void CComboBoxIcon::DrawRowText(DRAWITEMSTRUCT* dis, int indent, const std::wstring& text) {
    CDC& dc = *dis->pDC;
    CRect r = dis->rcItem;
    r.left += indent;
    bool selected = dis->itemState & (ODS_SELECTED | ODS_FOCUS);
    // Only the area right of the indent is filled; the strip to its left is kept for the image.
    dc.FillSolidRect(r, selected ? RGB(100, 100, 100) : RGB(255, 255, 255));
    dc.SetTextColor(selected ? RGB(255, 255, 255) : RGB(0, 0, 0));
    dc.SetBkMode(TRANSPARENT);
    dc.DrawText(text, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
}

void CComboBoxIcon::DrawRowImage(DRAWITEMSTRUCT* dis, int index) {
    DrawFlag(*dis->pDC, ImageList(), index, dis->rcItem);
}

void CComboBoxIcon::DrawItem(DRAWITEMSTRUCT* dis) {
    if (dis->itemID < 0) return;
    DrawRowText(dis, 18, GetLBText(dis->itemID));
}

int CComboBoxVantleText::AddItem(const std::wstring& text, void* data) {
    int row = CComboBoxIcon::AddItem(text, data);
    if (row != CB_ERR) SetItemHeight(row, 20);
    return row;
}

void CComboBoxVantleText::DrawItem(DRAWITEMSTRUCT* dis) {
    if (dis->itemID < 0) return;
    DrawRowText(dis, 6, GetLBText(dis->itemID));
}

int CComboBoxVantleAddProxy::AddItem(const std::wstring& text, void* data) {
    int row = CComboBoxIcon::AddItem(text, data);
    if (row != CB_ERR) SetItemHeight(row, 20);
    return row;
}

void CComboBoxVantleAddProxy::DrawItem(DRAWITEMSTRUCT* dis) {
    if (dis->itemID < 0) return;
    DrawRowText(dis, 30, GetLBText(dis->itemID));
    // The row index is used as the image index, so FillCountries' row i shows flag i.
    DrawRowImage(dis, dis->itemID);
}

void CComboBoxVantleAddProxy::FillCountries() {
    LoadImageList(139);
    ResetContent();
    // Countries are added in table order with no item data.
    for (int i = 0; i < GetCountryCount(); ++i) AddItem(Wide(GetCountryName(i)), nullptr);
}

int CComboBoxVantleMode::AddItem(const std::wstring& text, void* data) {
    int row = CComboBoxIcon::AddItem(text, data);
    if (row != CB_ERR) SetItemHeight(row, 20);
    return row;
}

CProxyModeItem* CComboBoxVantleMode::GetModeAt(int row) const {
    if (row < 0 || row >= GetCount()) return nullptr;
    return static_cast<CProxyModeItem*>(GetItemDataPtr(row));
}

void CComboBoxVantleMode::DrawItem(DRAWITEMSTRUCT* dis) {
    if (dis->itemID < 0) return;
    CProxyModeItem* mode = GetModeAt(dis->itemID);
    std::wstring text = GetLBText(dis->itemID);
    if (mode && !mode->description.empty())
        text = (IsChineseLocale() ? mode->localizedName : mode->name) + L" - " + mode->description;
    DrawRowText(dis, 30, text);
    // The image is chosen by the mode's type, not by its row.
    if (mode) DrawRowImage(dis, mode->type);
}

void CComboBoxVantleMode::FillModes() {
    LoadImageList(156);
    ResetContent();
    const auto& modes = CProxyModeMgr::GetInstance()->GetModeList();
    // Item data points at the manager's own mode objects; the combo does not own them.
    for (const auto& mode : modes) AddItem(IsChineseLocale() ? mode->localizedName : mode->name, mode.get());
    CSettings& settings = CSettings::GetInstance();
    // An out-of-range saved index, for example one left after the mode list shrank, is reset to 0
    // and saved before it is selected.
    if (settings.last_proxymode_index < 0 || settings.last_proxymode_index >= int(modes.size())) {
        settings.last_proxymode_index = 0;
        settings.Save();
    }
    SetCurSel(settings.last_proxymode_index);
}
