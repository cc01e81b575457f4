/*
 * Builds the texts of the small dialogs from node, catalogue and relay state: a node picker row,
 * the translated cautions text and the traffic panel's values. The picker row and cautions text
 * are assembled as UTF-8 and widened at the end. ReadTrafficValues fills three outputs, and
 * TrafficValues::Update compares them with the panel's stored copies. A caller reads, then
 * updates, and repaints only when Update returns true.
 */
#include "ui/SmallDialogTexts.h"

#include "catalogue/AgentConfig.h"
#include "catalogue/NodeMgr.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "ui/Language.h"

namespace {

// One message id; translators keep the paragraphs.
const char kCautions[] =
    "Caution before starting this software\n"
    "\n"
    "This software carries your network traffic through the proxy servers of the service. In some "
    "countries and regions proxy communications are prohibited or restricted by law. Do not use this "
    "software or the service where such communications are prohibited.\n"
    "\n"
    "The service is provided and governed under the laws of the United States of America (U.S. law), "
    "whatever country you use it from.\n"
    "\n"
    "You alone are liable for any use of this software and of the service, and for every content you "
    "send or receive through them. The makers of this software accept no liability for any loss or "
    "damage that comes from your use of it.\n"
    "\n"
    "Do not use the service for anything that breaks the law of your country or of the country the "
    "traffic reaches, or that harms other people, their computers or their networks.\n"
    "\n"
    "If you do not agree with these terms, do not use this software or the service: press 'Decline' "
    "and the program will close.\n"
    "\n"
    "Click button 'Accept' means that you understand the terms above and are willing to take all "
    "responsibilities.";

}  // namespace

std::wstring PickerRowText(const CNodeInfo& node) {
    CNodeDescription d = node.GetSettings();
    std::string type;
    node.GetTypeLabel(type);
    // A node with an empty group shows the translated "Default Group" in place of a group name.
    std::string group = d.group.empty() ? std::string(Translate("Default Group")) : d.group;
    std::string text;
    // Remarks take precedence over the hiding rule. For example, remarks "Tokyo" in group "Work"
    // give "[type] Work -> Tokyo" even when agent.dat hides addresses. Only a node without remarks
    // falls to the hidden or host:port form.
    if (!d.remarks.empty())
        text = "[" + type + "] " + group + " -> " + d.remarks;
    else if (IsAgentConfigLoaded() && IsHiddenIpPort())
        text = "[-] -:-";
    else
        text = "[" + type + "] " + group + " -> " + d.host + ":" + std::to_string(d.port);
    return Utf8ToWideString(std::string_view(text));
}

std::wstring CautionsText() {
    // The whole English text is the message id, so it is translated with its plain "\n" breaks
    // intact; the line breaks are converted only after the lookup.
    std::string text = Translate(kCautions);
    // Every "\n" becomes "\r\n", so each blank line between paragraphs ("\n\n") becomes
    // "\r\n\r\n".
    ReplaceAll(text, "\n", "\r\n");
    return Utf8ToWideString(std::string_view(text));
}

bool TrafficValues::Update(const std::wstring& newTotal, const std::wstring& newSpeed,
                           unsigned newConnections) {
    bool changed = false;
    // The comma expression stores the new value and raises the flag only when the value differs.
    if (newTotal != total) total = newTotal, changed = true;
    if (newSpeed != speed) speed = newSpeed, changed = true;
    if (newConnections != connections) connections = newConnections, changed = true;
    return changed;
}

// Without a current node, the function returns before writing any output, so the caller keeps its
// previous values.
bool ReadTrafficValues(bool connected, std::wstring& total, std::wstring& speed, unsigned& connections) {
    CNodeMgr& mgr = *CNodeMgr::GetInstance();
    CNodeInfo* node = mgr.GetCurrentNode();
    if (!node) return false;
    connections = RelayGetConnectionCount();
    mgr.ShowTotalTraffic(total);
    // Only a connected node reports a rate. Otherwise the speed is the fixed "0 B/s", the same as
    // TrafficValues' initial speed.
    if (connected)
        node->FormatRate(speed);
    else
        speed = L"0 B/s";
    return true;
}
