// Texts and state of the small dialogs apart from their widgets: the node
// picker's rows, the cautions text, the traffic panel's values and the
// select-all key of CEditEx.
#pragma once

#include <cstdint>
#include <string>

class CNodeInfo;

// "[type] group -> remarks", "[type] group -> host:port", or "[-] -:-" for a
// node without remarks while agent.dat hides addresses. No length limit.
std::wstring PickerRowText(const CNodeInfo& node);

// The translated cautions text with Windows line breaks.
std::wstring CautionsText();

// The traffic panel's three values; Update stores what changed and says
// whether anything did (the panel repaints only then).
struct TrafficValues {
    std::wstring total = L"0 B";
    std::wstring speed = L"0 B/s";
    unsigned connections = 0;
    bool Update(const std::wstring& newTotal, const std::wstring& newSpeed, unsigned newConnections);
};
// Reads the current values (current node, relay, connection state); false
// without a current node.
bool ReadTrafficValues(bool connected, std::wstring& total, std::wstring& speed, unsigned& connections);

// Ctrl+A, whatever other modifier is held.
constexpr bool IsSelectAllKey(unsigned virtualKey, bool ctrlHeld) { return virtualKey == 65 && ctrlHeld; }
