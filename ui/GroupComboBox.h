// CGroupComboBox: an owner-drawn combo whose rows fall into named groups,
// each introduced by a header row that can never be selected (the combo
// marks header rows unselectable, so neither the keyboard nor a click
// lands on one). Rows are objects that draw and measure themselves; the
// combo stores a row object's pointer as the row's item data.
//
// Ownership: the combo owns its headers (registered once, kept for its
// lifetime and reused by name) and the row objects of its non-header rows,
// which it deletes when their rows go or when it goes itself, also after its
// widget went with the window. A row's `data` (a node for the node selector)
// belongs to someone else. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/platform/ComboBox.h"

class CGroupComboBox;
class CGroupComboBoxHeader;

class CGroupComboBoxItem {
public:
    CGroupComboBoxItem(const std::wstring& text, void* data, CGroupComboBox* owner, bool isHeader = false)
        : text(text), isHeader(isHeader), data(data), owner(owner) {}
    virtual ~CGroupComboBoxItem() = default;
    virtual void Draw(CDC& dc, const DRAWITEMSTRUCT& request) = 0;
    // Text extent in the dialog font plus room; at least 16 high.
    virtual QSize Measure() const;

    int row = -1;
    std::wstring text;
    bool isHeader = false;
    CGroupComboBoxHeader* header = nullptr;
    void* data = nullptr;
    CGroupComboBox* owner = nullptr;
};

// Compares the existing row with a candidate row's text: negative, 0 or
// positive (case-insensitive, the locale's order).
int CompareCaption(const CGroupComboBoxItem& row, const std::wstring& text, int length = -1);

class CComboBoxItemCompare {
public:
    virtual ~CComboBoxItemCompare() = default;
    virtual int Compare(const CGroupComboBoxItem& existing, const CGroupComboBoxItem& candidate) const {
        return CompareCaption(existing, candidate.text, -1);
    }
};

class CGroupComboBoxHeader : public CGroupComboBoxItem {
public:
    CGroupComboBoxHeader(const std::wstring& caption, bool sorted);
    void Draw(CDC& dc, const DRAWITEMSTRUCT& request) override;
    QSize Measure() const override;

    bool sorted = false;
    std::unique_ptr<CComboBoxItemCompare> comparator;
};

class CGroupComboBox : public CComboBox {
public:
    CGroupComboBox() = default;
    ~CGroupComboBox() override;

    // Registers the header (the combo takes it); its index.
    int AddGroupHeader(CGroupComboBoxHeader* header);
    int FindGroup(const std::wstring& text) const;
    int HasGroup(const std::wstring& text) const { return FindGroup(text) >= 0 ? 1 : 0; }
    // Inserts the row object (the combo takes it) under the group; its row
    // index, CB_ERR when refused.
    int AddGroupItem(CGroupComboBoxItem* item, int groupIndex);
    // Removes the row, and its header when the group is left empty.
    void DeleteRow(int row);
    int GetFirstSelectableRow() const;
    int GetNextSelectableRow(int row) const;
    // Never row 0.
    int GetPrevSelectableRow(int row) const;
    CGroupComboBoxItem* GetRowItem(int row) const;
    void SetAutoWidth(bool on) { autoWidth_ = on; }

    void DrawItem(DRAWITEMSTRUCT* dis) override;
    void OnDeleteItem(int row, uintptr_t data) override;

protected:
    bool autoWidth_ = true;

private:
    int RowOf(const CGroupComboBoxItem* item) const;
    void RenumberRows();
    std::vector<std::unique_ptr<CGroupComboBoxHeader>> headers_;
    // Held here, not by the widget's item data alone: the widget may be
    // destroyed with its window before the combo object is.
    std::vector<std::unique_ptr<CGroupComboBoxItem>> rows_;
};
