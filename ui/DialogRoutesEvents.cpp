/*
 * Two management dialogs over singleton managers: one for additional routes, one for events.
 * Adding a route checks the input first. The prepared text is then resolved by a background job,
 * which fills a shared Answer and posts WM_ROUTE_RESOLVED. WindowProc takes that answer on the UI
 * thread, commits it with the action chosen at click time and rebuilds the list. The events dialog
 * adds and removes through CEventMgr, saves after each change and refills its list, where each row
 * is tied to a manager item by position.
 */
#include "ui/DialogRoutesEvents.h"

#include <QLineEdit>
#include <mutex>

#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/EventMgr.h"
#include "ui/Language.h"
#include "ui/RouteForm.h"
#include "ui/platform/JobRunner.h"

namespace {

// Registers the list classes on every call before the table exists, then builds the table once as
// a function-local static, so the returned reference stays valid for the whole program.
const DialogTemplate& RoutesTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t{
        WS_CAPTION | WS_SYSMENU,
        240,
        200,
        L"Additional route management",
        {
            {L"STATIC", L"IP Address:", 1059, 8, 10, 50, 10, 0},
            {L"EDIT", L"", 1003, 60, 8, 110, 13, WS_TABSTOP},
            {L"STATIC", L"Action:", 1162, 8, 28, 50, 10, 0},
            {L"COMBOBOX", L"", 1051, 60, 26, 70, 60, CBS_DROPDOWNLIST | WS_TABSTOP},
            {L"BUTTON", L"Add", 1060, 176, 8, 56, 15, BS_PUSHBUTTON | WS_TABSTOP},
            {L"STATIC", L"Wait...", 1061, 136, 28, 40, 10, 0},
            {L"SysListView32", L"", 1056, 8, 46, 224, 126, 0},
            {L"BUTTON", L"Delete", 1058, 176, 178, 56, 15, BS_PUSHBUTTON | WS_DISABLED},
        }};
    return t;
}

const DialogTemplate& EventsTemplate() {
    RegisterListControlClasses();
    static const DialogTemplate t{
        WS_CAPTION | WS_SYSMENU,
        300,
        210,
        L"Events management",
        {
            {L"BUTTON", L"Add Events", 1188, 4, 2, 292, 72, BS_GROUPBOX},
            {L"STATIC", L"Event Type:", 1189, 12, 20, 58, 10, 0},
            {L"COMBOBOX", L"", 1190, 72, 18, 120, 60, CBS_DROPDOWNLIST | WS_TABSTOP},
            {L"STATIC", L"Action Type:", 1186, 12, 38, 58, 10, 0},
            {L"COMBOBOX", L"", 1187, 72, 36, 120, 60, CBS_DROPDOWNLIST | WS_TABSTOP},
            {L"STATIC", L"Action Param:", 1191, 12, 56, 58, 10, 0},
            {L"EDIT", L"", 1114, 72, 54, 156, 13, WS_TABSTOP},
            {L"BUTTON", L"Add", 1192, 232, 54, 56, 15, BS_PUSHBUTTON | WS_TABSTOP},
            {L"SysListView32", L"", 1193, 8, 80, 284, 102, 0},
            {L"BUTTON", L"Delete", 1058, 236, 188, 56, 15, BS_PUSHBUTTON | WS_DISABLED},
        }};
    return t;
}

// Looks up a message id in the language table and widens the UTF-8 result for the controls.
std::wstring T(const char* id) { return Utf8ToWideString(Translate(id)); }

}  // namespace

// Shared between the job and the dialog, so whichever side lets go last frees it.
struct CDialogAdditionalRouteMgr::Answer {
    RouteResolution result;  // written by the job before it posts
};

CDialogAdditionalRouteMgr::CDialogAdditionalRouteMgr(CWnd* parent) : CSkinDialog(&RoutesTemplate(), parent) {}

bool CDialogAdditionalRouteMgr::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CDialogAdditionalRouteMgr::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1003, &address_);
    SubclassDlgItem(1051, &action_);
    SubclassDlgItem(1056, &list_);
    SubclassDlgItem(1060, &addButton_);
    SubclassDlgItem(1058, &deleteButton_);
    SetWindowText(T("Additional route management"));
    GetDlgItem(1059)->SetWindowText(T("IP Address:"));
    GetDlgItem(1162)->SetWindowText(T("Action:"));
    GetDlgItem(1060)->SetWindowText(T("Add"));
    GetDlgItem(1061)->SetWindowText(T("Wait..."));
    GetDlgItem(1058)->SetWindowText(T("Delete"));
    list_.InsertColumn(0, T("IP Addresss"), 200);
    list_.InsertColumn(1, T("Action"), 100);
    action_.AddItem(T("Direct"), nullptr);
    action_.AddItem(T("Proxify"), nullptr);
    action_.SetCurSel(0);
    if (auto* e = qobject_cast<QLineEdit*>(address_.GetWidget()))
        e->setPlaceholderText(QString::fromStdWString(T("Enter IP address here")));
    // The "Wait..." label is visible only while a resolution is pending.
    GetDlgItem(1061)->ShowWindow(SW_HIDE);
    FillList();
    return TRUE;
}

// Rebuilds from scratch, one row per route in the order GetRoutes returns them: address in column
// 0, action text in column 1.
void CDialogAdditionalRouteMgr::FillList() {
    list_.DeleteAllItems();
    int row = 0;
    for (const auto& [address, action] : CAdditionalRouteMgr::GetInstance()->GetRoutes()) {
        list_.InsertItem(row, address);
        list_.SetItemText(row, 1, RouteActionText(action));
        ++row;
    }
}

// Covers the address, action, Add, list and Delete controls. Re-enabling also enables Delete with
// no row selected; OnDelete's negative-row check then returns without change.
void CDialogAdditionalRouteMgr::EnableInputs(bool enable) {
    for (int id : {1003, 1051, 1060, 1056, 1058}) GetDlgItem(id)->EnableWindow(enable);
}

void CDialogAdditionalRouteMgr::OnAdd() {
    std::string pending;
    // A non-empty message rejects the input before any job starts. On success, pending holds the
    // text the job will resolve.
    std::string message = CheckRouteInput(address_.GetWindowText(), action_.GetCurSel(), pending);
    if (!message.empty()) {
        ShowMessageBox(message.c_str(), 0);
        return;
    }
    // The action is remembered here because the commit happens later, in WindowProc, once the
    // answer arrives.
    pendingAction_ = action_.GetCurSel();
    resolving_ = true;
    GetDlgItem(1061)->ShowWindow(SW_SHOW);
    EnableInputs(false);
    // answer_ marks that a resolution is pending. The job gets its own copy of the pointer.
    auto answer = std::make_shared<Answer>();
    answer_ = answer;
    // The job captures only the window handle, the answer and a copy of the text, never the dialog
    // object itself.
    HWND self = m_hWnd;
    uilayer::RunJob([self, answer, pending] {
        answer->result = ResolveRouteEntry(pending);
        ::PostMessage(self, WM_ROUTE_RESOLVED, 0, 0);
    });
}

LRESULT CDialogAdditionalRouteMgr::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A WM_ROUTE_RESOLVED with no pending answer goes on to the base class.
    if (message == WM_ROUTE_RESOLVED && answer_) {
        // Moving the pointer clears answer_, so a second post of the same message is not handled
        // twice.
        std::shared_ptr<Answer> answer = std::move(answer_);
        std::string failure = answer->result.message;
        // A resolution failure skips the commit. Only a resolved address is committed, with the
        // action taken at click time.
        if (failure.empty()) failure = CommitRouteEntry(answer->result.address, pendingAction_);
        // On either failure the message box shows and the list keeps its old rows.
        if (!failure.empty())
            ShowMessageBox(failure.c_str(), 0);
        else
            FillList();
        // Whatever the outcome, the wait label hides, resolving_ drops and the inputs come back.
        GetDlgItem(1061)->ShowWindow(SW_HIDE);
        resolving_ = false;
        EnableInputs(true);
        return 0;
    }
    return CSkinDialog::WindowProc(message, wParam, lParam);
}

void CDialogAdditionalRouteMgr::OnDelete() {
    int row = list_.GetSelectedRow();
    if (row < 0) return;
    std::wstring address = list_.GetItemText(row, 0);
    // A row with empty address text removes nothing, but the list is still rebuilt.
    if (!address.empty()) {
        CAdditionalRouteMgr::GetInstance()->Remove(address);
        CAdditionalRouteMgr::GetInstance()->Save();
    }
    FillList();
}

void CDialogAdditionalRouteMgr::OnCancel() {
    if (resolving_) return;  // the answer is on its way
    EndDialog(IDCANCEL);
}

BOOL CDialogAdditionalRouteMgr::OnCommand(WPARAM wParam, LPARAM) {
    int id = LOWORD(wParam), code = HIWORD(wParam);
    // Clicks on Add and Delete and a click in the list are handled here. Everything else returns
    // FALSE for the base to handle.
    if (id == 1060 && code == BN_CLICKED)
        OnAdd();
    else if (id == 1058 && code == BN_CLICKED)
        OnDelete();
    else if (id == 1056 && code == NM_CLICK)
        GetDlgItem(1058)->EnableWindow(list_.GetSelectedRow() >= 0);
    else
        return FALSE;
    return TRUE;
}

// ---- events -----------------------------------------------------------------

CDialogEventsMgr::CDialogEventsMgr(CWnd* parent) : CSkinDialog(&EventsTemplate(), parent) {}

bool CDialogEventsMgr::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

BOOL CDialogEventsMgr::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1190, &eventType_);
    SubclassDlgItem(1187, &actionType_);
    SubclassDlgItem(1114, &param_);
    SubclassDlgItem(1193, &list_);
    SubclassDlgItem(1192, &addButton_);
    SubclassDlgItem(1058, &deleteButton_);
    SetWindowText(T("Events management"));
    // A table of label ids and message ids, translated in one loop.
    struct L {
        int id;
        const char* text;
    } labels[] = {{1188, "Add Events"},    {1189, "Event Type:"}, {1186, "Action Type:"},
                  {1191, "Action Param:"}, {1192, "Add"},         {1058, "Delete"}};
    for (const L& l : labels) GetDlgItem(l.id)->SetWindowText(T(l.text));
    CRect r;
    list_.GetClientRect(&r);
    list_.InsertColumn(0, T("Event Type"), 120);
    list_.InsertColumn(1, T("Action Type"), 150);
    // The third column gets the list's client width minus 290, which is the first two columns' 270
    // plus 20. A 560-wide list gives it 270.
    list_.InsertColumn(2, T("Action Param"), r.Width() - 290);
    // Items are added in table order, so a combo position equals its table position.
    for (int i = 0; i < GetEventTypeCount(); ++i) {
        eventType_.AddItem(GetEventTypeName(GetEventTypeTable()[i].id), nullptr);
        eventType_.SetItemData(i, uintptr_t(i));
    }
    for (int i = 0; i < GetActionTypeCount(); ++i) {
        actionType_.AddItem(GetActionTypeName(GetActionTypeTable()[i].id), nullptr);
        actionType_.SetItemData(i, uintptr_t(i));
    }
    // Starts with the entry at index 3 of the event types and the first action type.
    eventType_.SetCurSel(3);
    actionType_.SetCurSel(0);
    FillList();
    return TRUE;
}

void CDialogEventsMgr::FillList() {
    list_.DeleteAllItems();
    int row = 0;
    // A copy taken under the manager's lock.
    for (const CEventItem& item : CEventMgr::GetInstance()->GetEvents()) {
        list_.InsertItem(row, GetEventTypeName(item.eventType));
        list_.SetItemText(row, 1, GetActionTypeName(item.actionType));
        list_.SetItemText(row, 2, item.param);
        // Item data is the row's position plus one, so 0 means no manager item. The Delete handler
        // tests for that before subtracting one.
        list_.SetItemData(row, uintptr_t(row) + 1);
        ++row;
    }
}

BOOL CDialogEventsMgr::OnCommand(WPARAM wParam, LPARAM) {
    int id = LOWORD(wParam), code = HIWORD(wParam);
    if (id == 1192 && code == BN_CLICKED) {
        std::wstring text = param_.GetWindowText();
        // Trims spaces, tabs and line breaks at both ends: "  cmd \n" becomes "cmd". An all-blank
        // text finds no character and becomes empty.
        size_t b = text.find_first_not_of(L" \t\r\n"), e = text.find_last_not_of(L" \t\r\n");
        text = b == std::wstring::npos ? std::wstring() : text.substr(b, e - b + 1);
        int ev = eventType_.GetCurSel(), ac = actionType_.GetCurSel();
        // An empty parameter or a missing selection is ignored silently. The command still counts
        // as handled.
        if (text.empty() || ev < 0 || ac < 0) return TRUE;
        // Passes the combo positions as the event and action types.
        CEventMgr::GetInstance()->AddEvent(ev, ac, text);
        CEventMgr::GetInstance()->Save();
        param_.SetWindowText(L"");
        FillList();
    } else if (id == 1058 && code == BN_CLICKED) {
        int row = list_.GetSelectedRow();
        if (row < 0 || !list_.GetItemData(row)) return TRUE;
        // The row stands for the manager's item of the same position.
        std::vector<CEventItem> events = CEventMgr::GetInstance()->GetEvents();
        // The manager's list is fetched again here. If it now has fewer items than the index, the
        // check below removes nothing and only the list is rebuilt.
        size_t index = list_.GetItemData(row) - 1;
        if (index < events.size()) {
            CEventItem item = events[index];
            // Removal goes by the item's type, action and parameter, not by its position.
            CEventMgr::GetInstance()->RemoveEvent(item.eventType, item.actionType, item.param);
            CEventMgr::GetInstance()->Save();
        }
        FillList();
    } else if (id == 1193 && code == NM_CLICK) {
        // Delete is enabled only while a row is selected after a click in the list.
        GetDlgItem(1058)->EnableWindow(list_.GetSelectedCount() != 0);
    } else {
        return FALSE;
    }
    return TRUE;
}
