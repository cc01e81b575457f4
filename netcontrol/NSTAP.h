// CNSTAP: the nineteen commands of this client on the command server base.
//
// Handlers act on the additional-route table, the proxy-mode list, the
// settings object, the TUN driver and adapter discovery directly, on the
// main window through ICommandServerHost (null: no main window) and on the
// nodes and subscriptions through ICommandServerCatalogue. Neither pointer
// is owned; the caller keeps them alive while commands run. Every handled
// command sends exactly one reply; a code outside 1..19 gets none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netcontrol/CommandServerHost.h"
#include "netcontrol/NS.h"

class CNSTAP : public CNS {
public:
    CNSTAP() = default;
    ~CNSTAP() override = default;

    void SetHost(ICommandServerHost* host) { host_ = host; }
    void SetCatalogue(ICommandServerCatalogue* catalogue) { catalogue_ = catalogue; }

    int ParseRecvCommand(int socket, int code, const char* text, int length) override;

    // Splits at CR LF, keeping empty pieces.
    static std::vector<std::string> SplitParameters(std::string_view text);
    // Appends "entry|" cut to 1023 bytes in all, at a UTF-8 character
    // boundary, the "|" always kept.
    static void AppendListEntry(std::string& list, const std::string& entry);

private:
    int Reply(int socket, int code, int result, const char* text = nullptr);
    int WrongPacket(int socket, int code);

    int DoAddSSRSubscription(int socket, int code, const std::vector<std::string>& p);
    int DoAddAdditionalRoute(int socket, int code, const std::vector<std::string>& p);
    int DoShowHideWindow(int socket, int code, const std::string& p);
    int DoAddNode(int socket, int code, const std::vector<std::string>& p);
    int DoListModes(int socket, int code);
    int DoListNodes(int socket, int code);
    int DoLoadProxyMode(int socket, int code, const std::string& path);
    int DoInstallDriver(int socket, int code);

    ICommandServerHost* host_ = nullptr;
    ICommandServerCatalogue* catalogue_ = nullptr;
};

// The process's one server, constructed before start-up and never started.
extern CNSTAP gCommandServer;
