/*
 * Test helpers that act on a dialog: RunModalScript queues the script on a zero-delay timer and
 * then enters DoModal. The item helpers look a control up by id and act only when it is the
 * expected class, so a missing id or another kind of control is ignored.
 */
#include "ui/platform/ModalDriver.h"

#include <QComboBox>
#include <QTimer>

#include "ui/platform/Dialog.h"
#include "ui/platform/ListControls.h"

int RunModalScript(CDialog& dialog, const std::function<void(CDialog&)>& script) {
    // A zero-delay single shot fires only once an event loop processes events, so the script
    // starts after DoModal has begun its loop.
    QTimer::singleShot(0, [&] {
        script(dialog);
        // A dialog the script ended keeps its result; one still open is
        // cancelled (ending it twice with Cancel changes nothing).
        if (IsWindow(dialog.GetSafeHwnd()) && dialog.ModalResult() == IDCANCEL) dialog.EndDialog(IDCANCEL);
    });
    return dialog.DoModal();
}

void SetItemText(CDialog& dialog, int id, const std::wstring& text) {
    CWnd* w = dialog.GetDlgItem(id);
    // Combo boxes and rich edits are matched before the generic window-text path, so each gets its
    // own setter; a combo whose widget is not a QComboBox is left unchanged.
    if (auto* combo = dynamic_cast<CComboBox*>(w)) {
        if (auto* c = qobject_cast<QComboBox*>(combo->GetWidget()))
            c->setEditText(QString::fromStdWString(text));
        return;
    }
    if (auto* rich = dynamic_cast<CRichEditCtrl*>(w)) {
        rich->SetPlainText(text);
        return;
    }
    if (w) w->SetWindowText(text);
}

std::wstring GetItemText(CDialog& dialog, int id) {
    CWnd* w = dialog.GetDlgItem(id);
    if (auto* combo = dynamic_cast<CComboBox*>(w)) {
        auto* c = qobject_cast<QComboBox*>(combo->GetWidget());
        return c ? c->currentText().toStdWString() : std::wstring();
    }
    if (auto* rich = dynamic_cast<CRichEditCtrl*>(w)) return rich->GetPlainText();
    return w ? w->GetWindowText() : std::wstring();
}

void ClickItem(CDialog& dialog, int id) {
    if (auto* b = dynamic_cast<CButton*>(dialog.GetDlgItem(id))) b->Click();
}

void PickComboRow(CDialog& dialog, int id, int row) {
    if (auto* c = dynamic_cast<CComboBox*>(dialog.GetDlgItem(id))) c->PickRow(row);
}

void ClickListRow(CDialog& dialog, int id, int row, bool doubleClick) {
    if (auto* l = dynamic_cast<CListCtrl*>(dialog.GetDlgItem(id))) l->ClickRow(row, doubleClick);
}

void LeaveItem(CDialog& dialog, int id) {
    // The kill-focus message goes straight to the control's WindowProc with zero parameters;
    // keyboard focus itself does not move.
    if (CWnd* w = dialog.GetDlgItem(id)) w->WindowProc(WM_KILLFOCUS, 0, 0);
}
