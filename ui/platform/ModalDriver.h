// Drives a modal dialog from a test by control ids: the script runs once
// the dialog's loop is up, acting as the user would (typing, clicking,
// picking rows); a dialog the script leaves open is then cancelled. UI
// thread only.
#pragma once

#include <functional>
#include <string>

class CDialog;

// DoModal's result.
int RunModalScript(CDialog& dialog, const std::function<void(CDialog&)>& script);

void SetItemText(CDialog& dialog, int id, const std::wstring& text);
std::wstring GetItemText(CDialog& dialog, int id);
// A button or check box click (what the mouse or the space key gives).
void ClickItem(CDialog& dialog, int id);
// A combo box row picked by the user.
void PickComboRow(CDialog& dialog, int id, int row);
// A list view row clicked (-1: empty space).
void ClickListRow(CDialog& dialog, int id, int row, bool doubleClick = false);
// Focus leaves the control (an edit's EN_KILLFOCUS).
void LeaveItem(CDialog& dialog, int id);
