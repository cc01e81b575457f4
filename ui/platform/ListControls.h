// The list-like controls of the dialog templates: drop-down combo box
// (class L"COMBOBOX", ui/platform/ComboBox.h), report list view (L"SysListView32") and multi-line
// rich edit (L"RICHEDIT50W"). A template names them by class; the dialog
// makes them through RegisterListControlClasses. Selection changes reach
// the parent as WM_COMMAND: CBN_SELENDOK for a row the user picked, NM_CLICK
// for a click in the list. UI thread only.
#pragma once

#include <QColor>
#include <memory>
#include <string>

#include "ui/platform/ComboBox.h"
#include "ui/platform/Controls.h"

constexpr DWORD ES_MULTILINE = 0x0004;
constexpr UINT NM_CLICK = 0xFFFE;  // sent as the notification code of WM_COMMAND
constexpr UINT NM_DBLCLK = 0xFFFD;

class CListCtrl : public CWnd {
public:
    void Create(DWORD style, const CRect& r, CWnd* parent, int id);
    void InsertColumn(int column, const std::wstring& heading, int width);
    // Narrows the columns in proportion where together they are wider than
    // the list, so that none lies beyond its right edge.
    void FitColumnsToWidth();
    int InsertItem(int row, const std::wstring& text);
    void SetItemText(int row, int column, const std::wstring& text);
    std::wstring GetItemText(int row, int column) const;
    void SetItemData(int row, uintptr_t data);
    uintptr_t GetItemData(int row) const;
    void DeleteAllItems();
    int GetItemCount() const;
    int GetColumnCount() const;
    int GetSelectedRow() const;  // -1: none
    int GetSelectedCount() const;
    void SelectRow(int row);  // -1 clears
    // A click on a row (or on none with -1), as the user gives it: the
    // selection follows and the parent gets NM_CLICK (or NM_DBLCLK).
    void ClickRow(int row, bool doubleClick = false);
};

class CRichEditCtrl : public CWnd {
public:
    void Create(DWORD style, const CRect& r, CWnd* parent, int id);
    // Appends text in a colour at the end and keeps the end in view.
    void AppendColored(const std::wstring& text, COLORREF color);
    void SetPlainText(const std::wstring& text);
    std::wstring GetPlainText() const;
    // (text, colour) runs, in order, for tests.
    std::vector<std::pair<std::wstring, COLORREF>> GetRuns() const;
    void SetTextFont(const std::wstring& face, int pointSize);
};

// Lets dialog templates name the three classes above; idempotent.
void RegisterListControlClasses();
