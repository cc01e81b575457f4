// What the local command server asks of the rest of the program.
//
// ICommandServerHost is the main window (and the application's connection
// state); the server holds a pointer that is null while no main window
// exists. ICommandServerCatalogue is the node catalogue and the SSR
// subscription list. Both are called on the thread that runs the command;
// implementations marshal to the UI thread where they must.
#pragma once

#include <string>
#include <vector>

#include "netcontrol/ConnectionController.h"
#include "node/NodeDescription.h"

class ICommandServerHost {
public:
    virtual ~ICommandServerHost() = default;

    virtual void PostExit() = 0;  // posts the Exit command
    virtual void SelectNodeById(int id) = 0;
    virtual void SelectModeByIndex(int index) = 0;
    virtual void ToggleConnect() = 0;  // returns once handled
    virtual void ShowMainWindow() = 0;
    virtual void HideMainWindow() = 0;  // to the tray
    virtual void RefreshNodeList(int selectId) = 0;
    virtual void ClearNodes() = 0;  // the catalogue's and the list's
    virtual void ReloadData(int flags) = 0;
    virtual void FillModeCombo() = 0;
    virtual CConnectionController::State GetConnectionState() const = 0;
};

class ICommandServerCatalogue {
public:
    struct NodeEntry {
        int id = 0;
        std::string host;
        int latencyMs = 0;    // 0 when not measured
        std::string remarks;  // raw bytes
    };

    virtual ~ICommandServerCatalogue() = default;

    // Adds a locally made node (source 0); its id, or -1 when refused.
    virtual int AddNode(const CNodeDescription& description) = 0;
    // Every node in list order.
    virtual std::vector<NodeEntry> GetNodes() const = 0;
    // Adds the subscription unless its URL is listed (no template node).
    virtual void AddSSRSubscription(const std::wstring& url, int frequency,
                                    const std::wstring& obfsParam) = 0;
};
