/*
 * Keeps the process-wide subscription list in g_list under g_lock and mirrors it to an ini file.
 * Every public function takes g_lock and then uses only the Locked helpers, which assume it is
 * held. Each change ends in SaveLocked, which has WriteList fill a temporary file and then renames
 * it into place. Add and Update copy the template node's settings and check every text for line
 * breaks before they take the lock.
 */
#include "catalogue/SSRSubscriptions.h"

#include <unistd.h>
#include <wctype.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "foundation/Base64.h"
#include "foundation/Ini.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"

namespace {

constexpr const wchar_t* kSection = L"basic";
constexpr const wchar_t* kFileName = L"ssrsubscriptions.ini";
// A value no real key holds: reading it back means the key is missing.
constexpr const wchar_t* kMissing = L"{63788286-AE30-4D6B-95DF-3B451C1C79F9}";

std::mutex g_lock;
std::vector<CSSRSubscription> g_list;  // with g_lock
std::wstring g_applicationFolder;      // with g_lock

// Empty when the last load got an empty folder or no load has run; load and save then stop early.
// The caller holds g_lock.
std::wstring FilePathLocked() {
    if (g_applicationFolder.empty()) return std::wstring();
    return g_applicationFolder + L"/config/" + kFileName;
}

// Builds a numbered key, so Key(L"url", 3) gives "url3". Slots are numbered from 1.
std::wstring Key(const wchar_t* name, int n) { return FormatWString(L"%ls%d", name, n); }

bool EqualUrls(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

// Linear search under g_lock. The pointer stays valid only until g_list next grows or shrinks.
CSSRSubscription* FindLocked(const std::wstring& url) {
    for (CSSRSubscription& s : g_list)
        if (EqualUrls(s.url, url)) return &s;
    return nullptr;
}

bool HasLineBreak(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }
bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The ini writer drops a value with a line break, and a later load stops at
// the first missing key, so such texts are refused before they enter.
bool AcceptableTexts(const std::wstring& url, const std::wstring& params, const CNodeDescription* t) {
    if (HasLineBreak(url) || HasLineBreak(params)) return false;
    if (!t) return true;
    for (const std::string* text : {&t->host, &t->user, &t->password, &t->method, &t->protocol, &t->obfs,
                                    &t->obfsParam, &t->protocolParam})
        if (HasLineBreak(*text)) return false;
    return true;
}

// A null template resets every template field to the struct defaults (type 5, port 0, empty
// strings), so HasTemplate turns false. Otherwise all ten fields are copied from the description.
void SetTemplate(CSSRSubscription& s, const CNodeDescription* t) {
    if (!t) {
        s.templateType = 5;
        s.templatePort = 0;
        s.templateServer.clear();
        s.templateUser.clear();
        s.templatePassword.clear();
        s.templateMethod.clear();
        s.templateProtocol.clear();
        s.templateObfs.clear();
        s.templateObfsParam.clear();
        s.templateProtocolParam.clear();
        return;
    }
    s.templateMethod = t->method;
    s.templateObfs = t->obfs;
    s.templateObfsParam = t->obfsParam;
    s.templatePassword = t->password;
    s.templateProtocol = t->protocol;
    s.templateProtocolParam = t->protocolParam;
    s.templateServer = t->host;
    s.templatePort = t->port;
    s.templateType = t->type;
    s.templateUser = t->user;
}

// Base64 of the raw bytes, widened from UTF-8. An empty input skips the encoder and stays empty.
std::wstring Base64Wide(const std::string& bytes) {
    return bytes.empty() ? std::wstring() : Utf8ToWideString(Base64Encode(bytes));
}

// Writes fifteen keys per subscription, numbered 1 to the list size in list order, inside one
// CIniBatch. After the first failed write, ok is false and the && short-circuit skips every later
// write. The result is true only when all writes and the commit succeed.
bool WriteList(const CIni& ini) {
    CIniBatch batch(ini);
    bool ok = true;
    int n = 1;
    for (const CSSRSubscription& s : g_list) {
        auto put = [&](const wchar_t* name, const std::wstring& value) {
            ok = ok && ini.WriteString(value.c_str(), Key(name, n).c_str(), kSection) != 0;
        };
        put(L"groupname", s.groupName);
        put(L"url", s.url);
        // Keeps only the low 32 bits of recentlyUpdated; the load reads them back as int32_t.
        put(L"recently_updated", FormatWString(L"%u", static_cast<uint32_t>(s.recentlyUpdated)));
        put(L"frequency", FormatWString(L"%d", s.frequency));
        put(L"default_params_of_obfs", s.defaultParamsOfObfs);
        put(L"p_type", FormatWString(L"%d", s.templateType));
        put(L"p_server", Utf8ToWideString(s.templateServer));
        put(L"p_server_port", FormatWString(L"%d", int(s.templatePort)));
        put(L"p_username", Utf8ToWideString(s.templateUser));
        put(L"p_password", Base64Wide(s.templatePassword));
        put(L"p_protocol", Utf8ToWideString(s.templateProtocol));
        put(L"p_protocolparam", Base64Wide(s.templateProtocolParam));
        put(L"p_obfs", Utf8ToWideString(s.templateObfs));
        put(L"p_obfsparam", Base64Wide(s.templateObfsParam));
        put(L"p_method", Utf8ToWideString(s.templateMethod));
        ++n;
    }
    return batch.Commit() && ok;
}

void SaveLocked() {
    std::wstring path = FilePathLocked();
    if (path.empty()) return;
    std::string narrowPath = WideToUtf8String(path);
    // An empty list deletes the file rather than writing one with no keys.
    if (g_list.empty()) {
        unlink(narrowPath.c_str());
        return;
    }
    // A fresh temporary file is created 0600 by the ini writer; renaming it
    // replaces the old file whole, so a failed save leaves the last good one.
    std::wstring temporary = path + L".saving";
    std::string narrowTemporary = WideToUtf8String(temporary);
    // Removes a temporary left by an earlier failed save, so the writer starts from an empty file.
    unlink(narrowTemporary.c_str());
    if (WriteList(CIni(temporary.c_str())) && rename(narrowTemporary.c_str(), narrowPath.c_str()) == 0)
        return;
    // The write or the rename failed: the partial temporary is removed and the old file stays as
    // it was.
    unlink(narrowTemporary.c_str());
}

}  // namespace

// Stores the folder even when it is empty, which turns later saves into no-ops. Entries are
// appended to whatever g_list already holds. For example, a file with url1, url2 and url4 loads
// only slots 1 and 2.
void LoadSSRSubscriptions(const std::wstring& applicationFolder) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_applicationFolder = applicationFolder;
    std::wstring path = FilePathLocked();
    if (path.empty()) return;
    CIni ini(path.c_str());
    ini.NarrowToOwner();  // template passwords
    for (int n = 1;; ++n) {
        std::wstring group = ini.GetWString(kMissing, Key(L"groupname", n).c_str(), kSection);
        std::wstring url = ini.GetWString(kMissing, Key(L"url", n).c_str(), kSection);
        std::wstring updated = ini.GetWString(kMissing, Key(L"recently_updated", n).c_str(), kSection);
        // The scan ends at the first slot that lacks any of groupname, url or recently_updated.
        if (group == kMissing || url == kMissing || updated == kMissing) break;
        // continue, not break: an empty or already listed URL skips only this slot.
        if (url.empty() || FindLocked(url)) continue;
        auto text = [&](const wchar_t* name) {
            return WideToUtf8String(ini.GetWString(L"", Key(name, n).c_str(), kSection));
        };
        auto number = [&](const wchar_t* name, uint32_t fallback) {
            return ini.GetUInt(kSection, Key(name, n).c_str(), fallback);
        };
        CSSRSubscription s;
        s.groupName = group;
        s.url = url;
        // Stored as the low 32 bits; read back signed, as the dialog expects.
        s.recentlyUpdated = static_cast<int32_t>(number(L"recently_updated", 0));
        s.frequency = static_cast<int32_t>(number(L"frequency", 0));
        s.defaultParamsOfObfs = ini.GetWString(L"", Key(L"default_params_of_obfs", n).c_str(), kSection);
        std::string server = text(L"p_server");
        auto port = static_cast<uint16_t>(number(L"p_server_port", 0));
        // Template fields are read only when both server and port are set, the same test as
        // HasTemplate. Otherwise they keep the struct defaults.
        if (!server.empty() && port != 0) {
            s.templateType = static_cast<int32_t>(number(L"p_type", 5));
            s.templateServer = server;
            s.templatePort = port;
            s.templateUser = text(L"p_username");
            // The password and the two params were stored Base64-encoded by WriteList.
            s.templatePassword = Base64Decode(text(L"p_password"));
            s.templateProtocol = text(L"p_protocol");
            s.templateProtocolParam = Base64Decode(text(L"p_protocolparam"));
            s.templateObfs = text(L"p_obfs");
            s.templateObfsParam = Base64Decode(text(L"p_obfsparam"));
            s.templateMethod = text(L"p_method");
        }
        g_list.push_back(std::move(s));
    }
}

void SaveSSRSubscriptions() {
    std::lock_guard<std::mutex> hold(g_lock);
    SaveLocked();
}

bool FindSSRSubscription(const std::wstring& url) {
    std::lock_guard<std::mutex> hold(g_lock);
    return FindLocked(url) != nullptr;
}

// Returns 1 with no change when the URL is already listed, so a repeated add does nothing. A new
// entry starts with an empty groupName and recentlyUpdated 0. GetSettings runs before g_lock is
// taken.
int AddSSRSubscription(const std::wstring& url, int32_t frequency, const std::wstring& defaultParamsOfObfs,
                       const CNodeInfo* templateNode) {
    // The node may be live: read one consistent copy of its settings.
    CNodeDescription settings;
    if (templateNode) settings = templateNode->GetSettings();
    const CNodeDescription* t = templateNode ? &settings : nullptr;
    if (!AcceptableTexts(url, defaultParamsOfObfs, t)) return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (FindLocked(url)) return 1;
    CSSRSubscription s;
    s.url = url;
    s.frequency = frequency;
    s.defaultParamsOfObfs = defaultParamsOfObfs;
    if (t) SetTemplate(s, t);
    g_list.push_back(std::move(s));
    SaveLocked();
    return 1;
}

bool UpdateSSRSubscription(const std::wstring& url, int32_t frequency,
                           const std::wstring& defaultParamsOfObfs, const CNodeInfo* templateNode) {
    CNodeDescription settings;
    if (templateNode) settings = templateNode->GetSettings();
    const CNodeDescription* t = templateNode ? &settings : nullptr;
    if (url.empty() || !AcceptableTexts(url, defaultParamsOfObfs, t)) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    CSSRSubscription* s = FindLocked(url);
    if (!s) return false;
    s->defaultParamsOfObfs = defaultParamsOfObfs;
    s->frequency = frequency;
    // Called for a null template too, so an update without a template clears the old one.
    SetTemplate(*s, t);
    SaveLocked();
    return true;
}

bool RemoveSSRSubscription(const std::wstring& url) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto it = g_list.begin(); it != g_list.end(); ++it) {
        if (EqualUrls(it->url, url)) {
            // Erases only the first match. Add and Load both skip URLs that EqualUrls finds
            // already listed, so no second match exists.
            g_list.erase(it);
            SaveLocked();
            return true;
        }
    }
    return false;
}

std::vector<CSSRSubscription> GetSSRSubscriptions() {
    std::lock_guard<std::mutex> hold(g_lock);
    // Returns a copy, which the caller may keep after the lock is released.
    return g_list;
}

// Clears memory only. The file stays until the next save, and with an empty list that save deletes
// it.
void ClearSSRSubscriptions() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_list.clear();
}
