// Texts and the edit state of the SSR subscription dialogs, apart from the
// widgets. Any thread for the texts; the edit state belongs to its dialog.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CSSRSubscription;
class CNodeInfo;

// 0 "Every time", 1 "1 day", 2 "2 days", 3 "3 days", others "1 day".
std::wstring FrequencyText(int code);
// The six columns of a list row: group, URL, frequency, last update
// ("%Y-%m-%d %H:%M:%S" local, "-" when never), OBFS parameters, proxy.
std::vector<std::wstring> SubscriptionRowTexts(const CSSRSubscription& s);
// "%s:%d" of a node's host and port.
std::wstring ProxyText(const std::string& host, int port);

// What the edit dialog holds and how its changed flag moves.
struct SubscriptionEditState {
    int frequency = 1;
    std::wstring params;
    std::string proxyHost;
    int proxyPort = 0;
    CNodeInfo* chosen = nullptr;
    bool changed = false;

    bool HasProxy() const { return !proxyHost.empty() && proxyPort != 0; }
    void OnFrequencySelected() { changed = true; }
    // Every change of the parameters edit: a trimmed text unlike the stored one.
    void OnParamsEdited(const std::wstring& text);
    void OnProxyChosen(CNodeInfo* node);
    void OnProxyRemoved();
};

// Applies a finished edit to the subscription with `url` (the subscription
// dialog's step after an edit dialog ended with Save and a change).
void ApplySubscriptionEdit(const CSSRSubscription& before, const SubscriptionEditState& edit);
