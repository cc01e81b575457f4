// The owner-drawn combos of the windows: the node selector (a grouped
// combo listing the node manager's nodes, each row with its country flag,
// label and latency cell) and the icon combos (country list, proxy-mode
// list, plain text lists).
//
// The node selector's rows point at nodes owned by the node manager, which
// never frees a live node, so a row never outlives its node; the row
// objects and headers belong to the combo. The mode list's rows point at
// the proxy-mode manager's modes. UI thread only.
#pragma once

#include <string>

#include "ui/GroupComboBox.h"
#include "ui/platform/ImageList.h"

class CNodeInfo;
class CProxyModeItem;

// Limits of the composed labels, in bytes of UTF-8: a row label and the
// closed field's group prefix are cut there on a character boundary.
inline constexpr size_t kNodeLabelMaxBytes = 999;
inline constexpr size_t kGroupPrefixMaxBytes = 99;

// Cuts UTF-8 text to at most maxBytes without splitting a character.
std::string CutUtf8(const std::string& text, size_t maxBytes);
// The group a node is listed under (the translated "Default Group" when
// it has none).
std::string NodeGroupName(const CNodeInfo& node);
// The open list's row label; with the group prefix, the closed field's.
std::string NodeRowLabel(const CNodeInfo& node, bool withGroupPrefix);

// The flag is the node's country at the time the row is drawn: the
// country look-ups answer after the list was filled.
class CProxyListGroupComboBoxItemWithIcon : public CGroupComboBoxItem {
public:
    CProxyListGroupComboBoxItemWithIcon(const std::wstring& label, CNodeInfo* node, CGroupComboBox* owner)
        : CGroupComboBoxItem(label, node, owner) {}
    void Draw(CDC& dc, const DRAWITEMSTRUCT& request) override;
};

class CProxyListGroupComboBoxWithIcons : public CGroupComboBox {
public:
    // Rebuilds the rows from the node manager and selects a node; 0.
    int FillNodes(int selectId);
    int SelectNode(int nodeId);
    CNodeInfo* GetNodeAt(int row) const;
    int AddGroup(const std::wstring& text, bool sorted);
    int AddNodeRow(const std::wstring& label, int groupIndex, CNodeInfo* node);
    virtual void LoadImageList(int bitmapId);
    const CImageList* ImageList() const { return imagesLoaded_ ? &images_ : nullptr; }

    // The closed field.
    void DrawItem(DRAWITEMSTRUCT* dis) override;

private:
    CImageList images_;
    bool imagesLoaded_ = false;
};

// The latency cell and flag shared by the node rows and the closed field.
void DrawLatencyCell(CDC& dc, const CRect& cell, const CNodeInfo* node);

class CComboBoxIcon : public CComboBox {
public:
    void PreSubclassWindow() override;
    virtual int AddItem(const std::wstring& text, void* data);
    virtual void LoadImageList(int bitmapId);
    void DrawItem(DRAWITEMSTRUCT* dis) override;
    const CImageList* ImageList() const { return imagesLoaded_ ? &images_ : nullptr; }

protected:
    // Selected rows: white on dark grey; others black on white. The text
    // area starts `indent` pixels in.
    void DrawRowText(DRAWITEMSTRUCT* dis, int indent, const std::wstring& text);
    void DrawRowImage(DRAWITEMSTRUCT* dis, int index);
    CImageList images_;
    bool imagesLoaded_ = false;
    COLORREF maskColour_ = RGB(255, 255, 255);
};

class CComboBoxVantleText : public CComboBoxIcon {
public:
    CComboBoxVantleText() { maskColour_ = RGB(255, 0, 255); }
    int AddItem(const std::wstring& text, void* data) override;
    void DrawItem(DRAWITEMSTRUCT* dis) override;
};

class CComboBoxVantleAddProxy : public CComboBoxIcon {
public:
    CComboBoxVantleAddProxy() { maskColour_ = RGB(255, 0, 255); }
    int AddItem(const std::wstring& text, void* data) override;
    void DrawItem(DRAWITEMSTRUCT* dis) override;
    // One row per country of the country table, in its order.
    void FillCountries();
};

class CComboBoxVantleMode : public CComboBoxIcon {
public:
    CComboBoxVantleMode() { maskColour_ = RGB(255, 0, 255); }
    int AddItem(const std::wstring& text, void* data) override;
    void DrawItem(DRAWITEMSTRUCT* dis) override;
    // The proxy-mode manager's modes; selects the stored
    // last_proxymode_index (0, saved, when out of range).
    void FillModes();
    CProxyModeItem* GetModeAt(int row) const;
};
