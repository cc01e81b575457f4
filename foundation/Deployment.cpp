#include "foundation/Deployment.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "foundation/NumberText.h"
#include "platform/files/Folders.h"
#include "platform/files/PrivateProfile.h"
#include "platform/files/ProcessPaths.h"
#include "platform/text/TerminalText.h"

namespace {

// name, built-in default. One line per key; keep names lower_snake_case.
// A constant array: it is ready before any static constructor reads it.
constexpr CDeployment::Key kKeys[] = {
    // Encrypted file container key material, selected by version bytes.
    {deployment::kContainerKeyPhrase, "*&-quarrystep-&*mvnqplwh47-19(%^#!@&*(@)(^%)kretwoy)(*#)*@$$"},
    {deployment::kContainerDigitConstant, "555555555555555555555555555555555555555555555555555555555555555"},
    {deployment::kContainerGuidPhrase1,
     "<Xikw(4J39Q0G5-1W9T-4K37-8Y5R-1J7L1K1O9R83)>{T11G9M77-7U8D-1N45-W9W5-3C4J8Q46T8F5}"},
    {deployment::kContainerGuidPhrase2,
     "<Xzxq(M9V9658D-46HF-9K99-5H4K-G1T3334M1M1T)>{A49M6Q40-4Y4Q-0T66-U2N1-8D5K0Z76S2R9}"},
    // HTTPS: CA file (empty: the system store) and whether peers are verified.
    {deployment::kCaBundle, ""},
    {deployment::kTlsVerify, "1"},
    // The settings' default test target.
    {deployment::kSettingsTestUrl, "http://www.example.com/"},
    // Network control: the resolver file changed when systemd-resolved does
    // not run in our network namespace.
    {deployment::kResolvConf, "/etc/resolv.conf"},
    // What-is-my-IP services (plain-text answer) that find a local node's
    // exit address, tried in this order.
    {"exit_ip_url_1", "http://whatismyip1.example.com/ip"},
    {"exit_ip_url_2", "http://whatismyip2.example.com/ip/"},
    {"exit_ip_url_3", "http://whatismyip3.example.com/"},
    // Node testers: web sites fetched through a node, then UDP test pairs
    // (a name resolved through the node's UDP relay, the DNS server asked).
    {"node_test_site_1", "www.example.com"},
    {"node_test_site_2", "www.example.net"},
    {"node_test_site_3", "www.example.org"},
    {"node_test_site_4", "www.iana.org"},
    {"node_test_udp_name_1", "www.example.com"},
    {"node_test_udp_server_1", "114.114.114.114"},
    {"node_test_udp_name_2", "www.example.net"},
    {"node_test_udp_server_2", "8.8.8.8"},
    {"node_test_udp_name_3", "www.example.org"},
    {"node_test_udp_server_3", "208.67.222.222"},
    {"node_test_udp_name_4", "www.iana.org"},
    {"node_test_udp_server_4", "223.5.5.5"},
    // Smart DNS upstreams: every name but the forward zone's goes to the
    // first pair, the forward zone's (domestic) names to the second.
    {deployment::kSmartDnsForwarder1, "8.8.8.8"},
    {deployment::kSmartDnsForwarder2, "8.8.4.4"},
    {deployment::kSmartDnsZoneForwarder1, "114.114.114.114"},
    {deployment::kSmartDnsZoneForwarder2, "223.5.5.5"},
    // Hosts the skip-domestic web mode keeps off the proxy (comma-separated
    // patterns added to the desktop's proxy ignore list).
    {deployment::kDirectSitePatterns, "*.cn"},
    // Update library: the version reply's key material, shared with the
    // update server (6, 17 and 24 characters; other lengths fail every
    // reply). The query URL itself comes from the host program.
    {"update_key_prefix", "Lk7mQ2"},
    {"update_key_seed", "larkmoor-updates1"},
    {"update_iv_constant", "Larkmoor*IV*constant*24!"},
    // Service account: the API base ("%s" of "%s/win-client.php"), the command
    // form's access token and the agent.dat defaults for the data keys.
    {"service_api_base", "https://service.invalid/api"},
    {"service_access_token", "zeph"},
    {"interface_access_key", "vkey5803"},
    {"data_encrypt_key", "*&quarrystep-7&*"},
    {"data_encrypt_iv", "7777777777777777"},
    // Geolocation: plain-text service (path "/%s/country"), JSON services 1
    // and 2 (path "/json/%s") and service 3 ("/service/getIpInfo.php?ip=%s").
    {"geo_text_base", "https://ipinfo.example.com"},
    {"geo_service_1_base", "http://geo1.example.com"},
    {"geo_service_2_base", "http://geo2.example.com"},
    {"geo_service_3_base", "http://geo3.example.com"},
    // Branding: the product's pages, the version-check API host, the partner
    // site of the client page, contact, chat and social pages, new-version URLs.
    {"brand_home_page", "https://www.example.com"},
    {"brand_api_host", "https://api.example.com"},
    {"brand_partner_site", "https://partner.example.com"},
    {"brand_contact_page", "https://www.example.com/contact"},
    {"brand_contact_email", "support@example.com"},
    {"brand_chat_group_url", "https://chat.example.com/larkmoor_group"},
    {"brand_chat_news_url", "https://chat.example.com/larkmoor_news"},
    {"brand_chat_third_url", "https://chat.example.com/larkmoor"},
    {"brand_social_page_1_url", "https://social1.example.com/larkmoor"},
    {"brand_social_page_2_url", "https://social2.example.com/larkmoor"},
    {"brand_newversion_url", "https://code.example.com/larkmoor/raw/master/newversion.txt"},
    {"brand_newversion_download_url", "https://disk.example.com/s/larkmoor"},
    // Main window and login: the service's link redirector host (login
    // links "/url.php?id=N" and the panel page "/ad3.html" are added to it)
    // and the "Powered by" address.
    {"ui_link_host", "https://www.example.com"},
    {"ui_powered_by_url", "https://www.example.com/"},
};

const CDeployment::Key* FindKey(const char* name) {
    for (const CDeployment::Key& k : kKeys)
        if (strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

}  // namespace

struct CDeployment::Impl {
    mutable std::mutex mutex;
    std::map<std::string, std::string> values;  // guarded by mutex
};

const std::vector<CDeployment::Key>& CDeployment::Keys() {
    static const std::vector<Key> keys(std::begin(kKeys), std::end(kKeys));
    return keys;
}

bool CDeployment::ReadEnvironmentFile(std::string* text) {
    text->clear();
    const char* env = getenv("LARKMOOR_DEPLOYMENT_FILE");
    if (env == nullptr || *env == '\0') return false;
    // Root's reached through its own folders alone: no exception for a
    // path from the environment.
    int error = ReadOwnEntry(env, kFollowOwnLinks, text);
    if (error == 0) return true;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        platform::PrintTerminalLine(stderr, "LARKMOOR_DEPLOYMENT_FILE %s ignored: %s", env,
                                    OwnEntryRefusal(error));
    return false;
}

CDeployment::CDeployment() : impl_(new Impl) {
    LoadEnvironmentFileOr(platform::GetExecutableFolder() + "/config/deployment.ini");
}

CDeployment& CDeployment::GetInstance() {
    static CDeployment* instance = new CDeployment;
    return *instance;
}

void CDeployment::LoadFile(const std::string& path) {
    // A file that cannot be read, or is no page of text, gives the defaults.
    // Root takes it under the trust rule, with the program owner's
    // exception: the file beside the program is the program's, a user's
    // own build's too.
    std::string text;
    int error = ReadOwnEntry(path, kFollowOwnLinks | kProgramOwnerToo, &text);
    if (error != 0 && error != ENOENT && error != ENOTDIR)
        platform::PrintTerminalLine(stderr, "deployment file %s ignored: %s", path.c_str(),
                                    OwnEntryRefusal(error));
    LoadText(text);
}

void CDeployment::LoadText(const std::string& text) {
    const auto found = platform::ParseProfileSection(text, "basic");
    std::map<std::string, std::string> values;
    for (const Key& k : kKeys) {
        values[k.name] = k.defaultValue;
        // The first of a name counts.
        for (const auto& [name, value] : found) {
            if (strcasecmp(name.c_str(), k.name) == 0) {
                values[k.name] = value;
                break;
            }
        }
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->values.swap(values);
}

void CDeployment::LoadEnvironmentFileOr(const std::string& defaultPath) {
    std::string text;
    if (ReadEnvironmentFile(&text))
        LoadText(text);
    else
        LoadFile(defaultPath);
}

void CDeployment::Set(const char* name, const std::string& value) {
    if (FindKey(name) == nullptr) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->values[name] = value;
}

std::string CDeployment::Get(const char* name) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->values.find(name);
    return it == impl_->values.end() ? std::string() : it->second;
}

bool CDeployment::GetBool(const char* name) const {
    std::string v = Get(name);
    if (strcasecmp(v.c_str(), "true") == 0 || strcasecmp(v.c_str(), "yes") == 0) return true;
    return NumberText::Atol32(v.c_str()) != 0;
}

int CDeployment::GetInt(const char* name) const { return NumberText::Atol32(Get(name).c_str()); }
