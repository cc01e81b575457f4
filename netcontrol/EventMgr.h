// Event actions: what runs before and after a connect or a disconnect.
//
// CEventMgr owns the list of CEventItem records, loads and saves it in
// <folder>/config/event.ini and fires an event by running its items. The
// events dialog may edit the list while the worker thread fires an event,
// so every operation takes the manager's lock; FireEvent runs copies taken
// under the lock and holds no lock while an item runs (a Notify box blocks
// until the user closes it). Items act only on the desktop user's processes
// (platform::DesktopUser).
//
// Because an item kills processes with our (root) rights, event.ini is read
// only when it belongs to our effective user and nobody else may write it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/Singleton.h"

// One row of the event-type and action-type tables; the tables end with a
// row whose id is -1. Names are message ids, shown translated.
struct EventTableRow {
    int id;
    const char* name;
};

const EventTableRow* GetEventTypeTable();
const EventTableRow* GetActionTypeTable();
int GetEventTypeCount();
int GetActionTypeCount();
// The translated name, or empty for an id the table lacks.
std::wstring GetEventTypeName(int id);
std::wstring GetActionTypeName(int id);

class CEventItem {
public:
    enum { kTerminate = 0, kNotify = 1 };

    CEventItem(int eventType, int actionType, std::wstring param)
        : eventType(eventType), actionType(actionType), param(std::move(param)) {}

    // Terminate: kills the desktop user's processes named `param`; 1.
    // Notify: when such processes run, shows "Please close this process: NAME"
    // and returns 0 once the box is closed; else 1. Other actions: 1.
    int Run() const;

    int eventType;
    int actionType;
    std::wstring param;  // an executable's file name
};

class CEventMgr : public CSingleton<CEventMgr> {
public:
    // Adds the file's triples to the list (null folder: 0); returns the
    // number of items afterwards.
    int Load(const wchar_t* folder);
    // Rewrites event.ini (a new file renamed over the old); nothing before a
    // Load recorded the folder.
    void Save();
    std::vector<CEventItem> GetEvents() const;
    // Same types and a parameter equal ignoring case.
    bool Exists(int eventType, int actionType, const std::wstring& param) const;
    void AddEvent(int eventType, int actionType, const std::wstring& param);
    void RemoveEvent(int eventType, int actionType, const std::wstring& param);
    // Runs every item of the type in list order; 0 when any run returned 0.
    int FireEvent(int eventType) const;

private:
    friend class CSingleton<CEventMgr>;
    CEventMgr() = default;

    bool ExistsLocked(int eventType, int actionType, const std::wstring& param) const;

    mutable std::mutex mutex_;
    std::wstring folder_;            // guarded by mutex_
    std::vector<CEventItem> items_;  // guarded by mutex_; insertion order
};
