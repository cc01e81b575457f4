#pragma once
// The service configuration: values with built-in defaults that a
// deployment may change without a rebuild, overwritten once at start-up
// from <program folder>/config/agent.dat (an encrypted container holding
// one JSON object; every key optional).
//
// One process-wide record. It is written only on the interface thread
// during start-up, before any window or network activity, and only read
// afterwards; no lock guards it. The three key values default to the
// deployment values of the same names.
#include <cstdint>
#include <string>

#include "foundation/json/Value.h"

struct CAgentConfig {
    std::string interface_access_key;
    std::string data_encrypt_key;
    std::string data_encrypt_iv;
    std::wstring login_url;
    std::wstring logout_url;
    std::wstring register_url;
    std::wstring refresh_proxy_url;
    std::wstring show_package_url;
    bool hidden_ip_port = false;
    bool disable_donate_btn = false;
    bool donot_import_browser = false;
    std::wstring help_url;
    std::wstring contactme_url;
    std::wstring feedback_url;
    std::wstring softname;
    std::wstring donate_url;
    std::wstring ad_url;
    std::wstring ad_url2;
    bool always_enable_sysproxy = false;
    int32_t webad_height = 100;  // 0..100
    bool disable_sysproxy_function = false;
    bool disable_add_nodes = false;
    std::wstring newversion_url;
    std::wstring newverion_download_url_1;
    bool loaded = false;  // a file has been applied
};

// Reads, unpacks and applies <appFolder>/config/agent.dat: 1 when applied;
// 0, with every value unchanged, for a missing, unreadable or corrupt file
// or text that is not JSON. Shows nothing.
int LoadAgentConfig(const std::wstring& appFolder);
// Stores every key of the table that `root` has (in the table's order),
// clamps webad_height to 0..100 and sets `loaded`: 1. A root that is not an
// object changes nothing: 0.
int ApplyAgentConfig(const Json::Value& root);

bool IsAgentConfigLoaded();
bool IsHiddenIpPort();
const std::wstring& GetSoftName();

const CAgentConfig& GetAgentConfig();
// Back to the built-in defaults (tests, and a deployment reloaded at start).
void ResetAgentConfig();
