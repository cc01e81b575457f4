// The list-like controls of the dialog templates: drop-down combo box
// (class L"COMBOBOX"), report list view (L"SysListView32") and multi-line
// rich edit (L"RICHEDIT50W"). A template names them by class; the dialog
// makes them through RegisterListControlClasses. Selection changes reach
// the parent as WM_COMMAND: CBN_SELENDOK for a row the user picked, NM_CLICK
// for a click in the list. UI thread only.
#pragma once

#include <QColor>
#include <memory>
#include <string>

#include "ui/platform/Controls.h"

constexpr DWORD CBS_DROPDOWN = 0x0002;      // editable text
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;  // rows only
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr UINT CBN_SELENDOK = 9;
constexpr UINT NM_CLICK = 0xFFFE;  // sent as the notification code of WM_COMMAND
constexpr UINT NM_DBLCLK = 0xFFFD;
constexpr int CB_ERR = -1;

class CComboBox : public CWnd {
public:
    void Create(DWORD style, const CRect& r, CWnd* parent, int id);
    int AddString(const std::wstring& text);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    // -1 clears the selection (an editable combo keeps its text empty).
    void SetCurSel(int row);
    std::wstring GetLBText(int row) const;
    void SetItemData(int row, uintptr_t data);
    uintptr_t GetItemData(int row) const;
    // What the user picks (also for tests): select the row, then tell the
    // parent CBN_SELENDOK.
    void PickRow(int row);
};

class CListCtrl : public CWnd {
public:
    void Create(DWORD style, const CRect& r, CWnd* parent, int id);
    void InsertColumn(int column, const std::wstring& heading, int width);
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
    void SelectRow(int row);     // -1 clears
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
