#pragma once
// The user's SSR subscriptions: one process-wide list, stored in
// <application folder>/config/ssrsubscriptions.ini (section "basic", fifteen
// numbered keys per subscription). The folder is the one the last load was
// given (the relay's start hands it over through the catalogue); before a
// load, or with an empty one, load and save do nothing.
//
// A subscription is identified by its URL, compared ignoring letter case.
// Every change saves the file at once. The list has its own lock, so any
// thread may call these functions; GetSSRSubscriptions hands out copies.
// A save builds the whole file under a temporary name and renames it over
// the old one, mode 0600 (the template password is stored there).
#include <cstdint>
#include <string>
#include <vector>

class CNodeInfo;

struct CSSRSubscription {
    std::wstring groupName;
    std::wstring url;
    int64_t recentlyUpdated = 0;  // seconds since 1970; 0 or less: never
    int32_t frequency = 1;        // 0 every time, 1..3 days
    std::wstring defaultParamsOfObfs;
    // The template node; present when server is set and port is not 0.
    int32_t templateType = 5;
    std::string templateServer;
    uint16_t templatePort = 0;
    std::string templateUser;
    std::string templatePassword;
    std::string templateMethod;
    std::string templateProtocol;
    std::string templateObfs;
    std::string templateObfsParam;
    std::string templateProtocolParam;

    bool HasTemplate() const { return !templateServer.empty() && templatePort != 0; }
};

// Keeps the folder, and appends its file's subscriptions whose URLs are not
// listed yet.
void LoadSSRSubscriptions(const std::wstring& applicationFolder);
// Rewrites the file from the list; an empty list deletes it.
void SaveSSRSubscriptions();
bool FindSSRSubscription(const std::wstring& url);
// 1 when added or already present; 0 when a text holds CR or LF (the ini
// file could not keep it).
int AddSSRSubscription(const std::wstring& url, int32_t frequency, const std::wstring& defaultParamsOfObfs,
                       const CNodeInfo* templateNode);
// A null template clears the template. False for an unknown or empty URL
// and for texts holding CR or LF.
bool UpdateSSRSubscription(const std::wstring& url, int32_t frequency,
                           const std::wstring& defaultParamsOfObfs, const CNodeInfo* templateNode);
bool RemoveSSRSubscription(const std::wstring& url);
std::vector<CSSRSubscription> GetSSRSubscriptions();
void ClearSSRSubscriptions();
