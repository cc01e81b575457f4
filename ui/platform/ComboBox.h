// CComboBox: a drop-down list over QComboBox, with numbered rows that each
// carry one pointer-sized item data and may be owner-drawn.
//
// CBS_DROPDOWN makes the field editable (its text is the window text);
// CBS_DROPDOWNLIST offers the rows only. An owner-drawn combo (CBS_OWNERDRAWFIXED or CBS_OWNERDRAWVARIABLE)
// paints every row of its open list and its closed selection field through DrawItem; the request names the
// row (itemID, -1 for an empty field) and its item data, and carries ODS_SELECTED for the highlighted list
// row or the focused field; the field's request carries ODS_COMBOBOXEDIT. A row made unselectable
// (SetRowSelectable false) is skipped by the keyboard and ignores clicks: the toolkit then never chooses it.
// The user's choice reaches the combo's own OnSelEndOk first and then the parent as WM_COMMAND CBN_SELENDOK.
//
// The combo owns its rows, not what their item data points to: removing a
// row calls OnDeleteItem with its data (WM_DELETEITEM), so a subclass
// frees what it put there. UI thread only.
#pragma once

#include <QComboBox>

#include "ui/platform/Wnd.h"

constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT CBN_DROPDOWN = 7;
constexpr UINT CBN_SELENDOK = 9;

constexpr DWORD CBS_DROPDOWN = 0x0002;      // editable text
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;  // rows only
constexpr DWORD CBS_OWNERDRAWFIXED = 0x0010;
constexpr DWORD CBS_OWNERDRAWVARIABLE = 0x0020;
constexpr DWORD CBS_SORT = 0x0100;
constexpr DWORD CBS_HASSTRINGS = 0x0200;
constexpr DWORD WS_VSCROLL = 0x00200000;

constexpr int CB_ERR = -1;

class CComboBox : public CWnd {
public:
    void Create(DWORD style, const CRect& r, CWnd* parent, int id);

    int GetCount() const;
    int GetCurSel() const;
    // -1 (or a row out of range, which returns CB_ERR) clears the
    // selection; an editable combo keeps its text empty then.
    int SetCurSel(int row);
    int AddString(const std::wstring& text);
    // index -1 appends; the new row's index, CB_ERR when out of range.
    int InsertString(int index, const std::wstring& text);
    // The number of rows left, CB_ERR when out of range.
    int DeleteString(int row);
    void ResetContent();
    std::wstring GetLBText(int row) const;
    // 0 for a row out of range.
    uintptr_t GetItemData(int row) const;
    void* GetItemDataPtr(int row) const { return reinterpret_cast<void*>(GetItemData(row)); }
    int SetItemData(int row, uintptr_t data);
    int SetItemDataPtr(int row, void* data) { return SetItemData(row, reinterpret_cast<uintptr_t>(data)); }
    // Row -1: the selection field (kept for the call's shape; the field
    // follows the widget's own height).
    int SetItemHeight(int row, int height);
    int GetItemHeight(int row) const;
    void SetRowSelectable(int row, bool selectable);
    bool IsRowSelectable(int row) const;
    bool GetDroppedState() const;
    void ShowDropDown(bool show);
    // Invalidate covers the closed field only: this repaints the rows of the
    // open list (nothing while it is closed), for rows that read what they
    // show when drawn.
    void InvalidateList();

    bool IsOwnerDrawn() const { return (GetStyle() & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) != 0; }
    virtual void DrawItem(DRAWITEMSTRUCT*) {}
    // A row's data before the row goes.
    virtual void OnDeleteItem(int /*row*/, uintptr_t /*data*/) {}
    virtual void OnSelEndOk() {}
    virtual void OnDropDown() {}

    // What the user's choice of `row` does (also for tests): select it,
    // then the reflected notice and the parent's CBN_SELENDOK. Nothing for
    // an unselectable row.
    void Choose(int row);
    void PickRow(int row) { Choose(row); }
    // The row as the open list paints it, for tests and screenshots.
    QImage RenderListRow(int row, int width, bool selected);
    // The closed field as it paints.
    QImage RenderField();

protected:
    QComboBox* Combo() const { return qobject_cast<QComboBox*>(GetWidget()); }
};

// The widget of a CComboBox (the layer's hook, owner-drawn painting).
class CLayerComboBox : public QComboBox {
public:
    explicit CLayerComboBox(QWidget* parent);
    CLayerWidgetHook hook;
    CComboBox* Owner() const;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void showPopup() override;
};
