/*
 * Keeps the event-action list in memory and in event.ini's "basic" section, where item n is three
 * keys: eventtypeN, actiontypeN and paramN, numbered from 1. Load reads numbers upward until the
 * first number missing any of its three keys, and skips items with unreadable ids, an empty
 * parameter, or a duplicate of one already listed. Save writes the list back, renumbered from 1 in
 * list order. Every list operation holds mutex_, and FireEvent copies the matching items under it,
 * then runs them unlocked. The id/name tables end with a -1 row, where the lookups and counts
 * stop.
 */
#include "netcontrol/EventMgr.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cwchar>
#include <cwctype>

#include "foundation/Ini.h"
#include "foundation/SharedHelpers.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "foundation/Translate.h"
#include "netcontrol/IniFileWriter.h"
#include "platform/desktop/DesktopUser.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/text/TerminalText.h"

namespace {

const wchar_t kSection[] = L"basic";

const EventTableRow kEventTypes[] = {
    {0, "Before Connect"}, {1, "After Connect"}, {2, "Before DisConnect"}, {3, "After DisConnect"}, {-1, ""}};
const EventTableRow kActionTypes[] = {{0, "Terminatae process"}, {1, "Notify terminatae process"}, {-1, ""}};

// Linear scan up to the sentinel; an id the table lacks, including -1 itself, yields an empty
// name.
std::wstring RowName(const EventTableRow* table, int id) {
    for (; table->id != -1; ++table)
        if (table->id == id) return Utf8ToWideString(Translate(table->name));
    return L"";
}

// Counts rows before the sentinel: 4 for the event types, 2 for the action types.
int RowCount(const EventTableRow* table) {
    int n = 0;
    while (table[n].id != -1) ++n;
    return n;
}

// Types must match exactly, while the parameter compares ignoring case, so "Foo.exe" and "foo.EXE"
// are one item for Load, Exists, AddEvent and RemoveEvent.
bool SameItem(const CEventItem& item, int eventType, int actionType, const std::wstring& param) {
    return item.eventType == eventType && item.actionType == actionType &&
           wcscasecmp(item.param.c_str(), param.c_str()) == 0;
}

// The file's items terminate processes as root: a file that someone other
// than us could have written is not trusted.
bool IsTrustedFile(const std::string& path) {
    struct stat st;
    // A file that cannot be stat'ed, such as one that does not exist, is refused too, but without
    // a line.
    if (stat(path.c_str(), &st) != 0) return false;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        platform::PrintTerminalLine(stderr, "event.ini not loaded: %s is not ours alone to write",
                                    path.c_str());
        return false;
    }
    return true;
}

// -1 for a value that does not start with a decimal digit (the ini reader
// alone would read such text as 0, a valid id).
int ReadId(const CIni& ini, const std::wstring& key) {
    std::wstring text = ini.GetWString(L"", key.c_str(), kSection);
    if (text.empty() || !iswdigit(text[0])) return -1;
    // The fallback uint32_t(-1) becomes -1 through the cast, the same "not an id" value as above.
    return int(ini.GetUInt(kSection, key.c_str(), uint32_t(-1)));
}

}  // namespace

const EventTableRow* GetEventTypeTable() { return kEventTypes; }
const EventTableRow* GetActionTypeTable() { return kActionTypes; }
int GetEventTypeCount() { return RowCount(kEventTypes); }
int GetActionTypeCount() { return RowCount(kActionTypes); }
std::wstring GetEventTypeName(int id) { return RowName(kEventTypes, id); }
std::wstring GetActionTypeName(int id) { return RowName(kActionTypes, id); }

int CEventItem::Run() const {
    // The desktop user is looked up anew on every run; only that user's processes are acted on.
    uid_t owner = platform::DesktopUser();
    if (actionType == kTerminate) {
        KillProcessByName(param.c_str(), owner);
        return 1;
    }
    if (actionType == kNotify) {
        std::vector<pid_t> ids;
        // When FindProcessesByName returns false there is nothing to ask the user, so the run
        // counts as done.
        if (!FindProcessesByName(param.c_str(), owner, ids)) return 1;
        std::string text =
            FormatString(Translate("Please close this process: %s"), WideToUtf8String(param).c_str());
        ShowMessageBox(text.c_str(), platform::MB_OK);
        // 0 tells FireEvent that the user was asked to close a process.
        return 0;
    }
    return 1;
}

int CEventMgr::Load(const wchar_t* folder) {
    if (folder == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder;
    CIniVeskLab ini(folder, L"event.ini");
    // folder_ is already recorded, so an untrusted file adds nothing, yet a later Save still
    // rewrites it.
    if (!IsTrustedFile(WideToUtf8String(ini.GetPathName()))) return int(items_.size());
    // A gap ends the scan: with items 1, 2 and 4 present, item 4 is never read.
    for (int n = 1;; ++n) {
        std::wstring number = std::to_wstring(n);
        std::wstring eventKey = L"eventtype" + number, actionKey = L"actiontype" + number,
                     paramKey = L"param" + number;
        if (!ini.IsKeyExist(kSection, eventKey.c_str()) || !ini.IsKeyExist(kSection, actionKey.c_str()) ||
            !ini.IsKeyExist(kSection, paramKey.c_str()))
            break;
        int eventType = ReadId(ini, eventKey), actionType = ReadId(ini, actionKey);
        std::wstring param = ini.GetWString(L"", paramKey.c_str(), kSection);
        // A skipped item does not end the scan; higher numbers are still read.
        if (eventType == -1 || actionType == -1 || param.empty()) {
            platform::PrintTerminalLine(
                stderr, "event.ini: item %d skipped (event type, action type or parameter missing)", n);
            continue;
        }
        // Load adds to what is listed already, so a second Load of the same file adds no
        // duplicates.
        if (!ExistsLocked(eventType, actionType, param)) items_.emplace_back(eventType, actionType, param);
    }
    return int(items_.size());
}

void CEventMgr::Save() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a Load, folder_ is empty and there is nowhere to write.
    if (folder_.empty()) return;
    CIniFileWriter writer(CIniVeskLab(folder_.c_str(), L"event.ini").GetPathName());
    // An empty list asks the writer to delete its target instead of committing an empty file.
    if (items_.empty()) {
        writer.DeleteTarget();
        return;
    }
    // Renumbering from 1 closes the gaps RemoveEvent leaves, so the next Load reads every item.
    int n = 1;
    for (const CEventItem& item : items_) {
        std::wstring number = std::to_wstring(n++);
        writer.WriteInt(kSection, (L"eventtype" + number).c_str(), item.eventType);
        writer.WriteInt(kSection, (L"actiontype" + number).c_str(), item.actionType);
        writer.WriteString(kSection, (L"param" + number).c_str(), item.param);
    }
    writer.Commit();
}

std::vector<CEventItem> CEventMgr::GetEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

bool CEventMgr::Exists(int eventType, int actionType, const std::wstring& param) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ExistsLocked(eventType, actionType, param);
}

// The caller must already hold mutex_; std::mutex is not recursive, so locking again here would
// deadlock.
bool CEventMgr::ExistsLocked(int eventType, int actionType, const std::wstring& param) const {
    for (const CEventItem& item : items_)
        if (SameItem(item, eventType, actionType, param)) return true;
    return false;
}

void CEventMgr::AddEvent(int eventType, int actionType, const std::wstring& param) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ExistsLocked(eventType, actionType, param)) items_.emplace_back(eventType, actionType, param);
}

void CEventMgr::RemoveEvent(int eventType, int actionType, const std::wstring& param) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (SameItem(*it, eventType, actionType, param)) {
            // Only the first match is erased; Load and AddEvent never admit two equal items, so
            // there is at most one.
            items_.erase(it);
            return;
        }
    }
}

int CEventMgr::FireEvent(int eventType) const {
    std::vector<CEventItem> toRun;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const CEventItem& item : items_)
            if (item.eventType == eventType) toRun.push_back(item);
    }
    int result = 1;
    // Items run in list order; one returning 0 does not stop the rest, it only makes the result 0.
    for (const CEventItem& item : toRun)
        if (item.Run() == 0) result = 0;
    return result;
}
