/*
 * Implements the C entry CheckVersion. It makes one HTTPS GET of the version URL, then Base64- and
 * AES-CBC-decodes the body with a key built from deployment settings. It parses and checks the
 * reply's JSON fields, compares versions, and copies the offered texts into the caller's buffers.
 * Each failure sets a status text and returns 0 before any buffer is written. The namespace
 * helpers hold the checks on the reply's texts and the protocol limits on the HTTP client.
 */
#include <strings.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "foundation/Base64.h"
#include "foundation/Deployment.h"
#include "foundation/HTTPClient.h"
#include "foundation/OpenUrl.h"
#include "foundation/RandomInteger.h"
#include "foundation/TextHelpers.h"
#include "foundation/json/Reader.h"
#include "updater/Casswin.h"
#include "updater/IsNewerVersion.h"
#include "updater/UpdaterState.h"
#include "updater/VersionReply.h"

namespace casswin {

namespace {
// Required lengths of the three deployment values from which the reply's key and IV are built.
constexpr size_t kPrefixLength = 6;
constexpr size_t kSeedLength = 17;
constexpr size_t kConstantLength = 24;

bool IsHttpsUrl(const char* url) { return strncasecmp(url, "https://", 8) == 0; }
}  // namespace

// The key is the 6-character prefix followed by the first 10 characters of Md5Hex of the seed, 16
// bytes in all; the IV is the last 16 characters of the 24-character constant. A wrong length in
// any of them, or a cipher whose size is not a multiple of the 16-byte block, fails before
// decryption; an empty cipher gives an empty plain text and true.
bool DecryptReply(const std::string& cipher, std::string* plain) {
    const CDeployment& d = CDeployment::GetInstance();
    std::string prefix = d.Get("update_key_prefix");
    std::string seed = d.Get("update_key_seed");
    std::string constant = d.Get("update_iv_constant");
    if (prefix.size() != kPrefixLength || seed.size() != kSeedLength || constant.size() != kConstantLength)
        return false;
    if (cipher.size() % CryptoPP::AES::BLOCKSIZE != 0) return false;
    std::string key = (prefix + Md5Hex(seed.data(), seed.size())).substr(0, 16);
    std::string iv = constant.substr(kConstantLength - 16);
    std::string out(cipher.size(), '\0');
    if (!cipher.empty()) {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption aes(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                                          key.size(),
                                                          reinterpret_cast<const CryptoPP::byte*>(iv.data()));
        aes.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                        reinterpret_cast<const CryptoPP::byte*>(cipher.data()), cipher.size());
    }
    plain->swap(out);
    return true;
}

int PickRandomIndex(int count) { return RandomInt(count - 1); }

// Accepts at most 49 characters of letters, digits, '.', '_' and '-', with no ".."; e.g.
// "2.1.0-beta" passes, "2..1" and "2/1" do not.
bool IsAcceptedVersionText(const std::string& version) {
    if (version.empty() || version.size() > 49 || version.find("..") != std::string::npos) return false;
    for (char c : version)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

bool HasNoControlCharacters(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Backs the cut point off any UTF-8 continuation byte so that no character is split. E.g. size 4
// and "ab€" (5 bytes) give n = 3; text[3] is a continuation byte, so "ab" is copied. A null buffer
// or a size below 1 is skipped.
void CopyTextCut(char* buffer, int size, const std::string& text) {
    if (buffer == nullptr || size < 1) return;
    size_t n = std::min(text.size(), size_t(size - 1));
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.copy(buffer, n);
    buffer[n] = '\0';
}

// Limits both the first request and any redirect to the listed schemes.
void LimitToHttp(CHTTPClient& client) {
    client.SetOption(CURLOPT_PROTOCOLS_STR, "http,https");
    client.SetOption(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void LimitToHttps(CHTTPClient& client) {
    client.SetOption(CURLOPT_PROTOCOLS_STR, "https");
    client.SetOption(CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

}  // namespace casswin

using casswin::SetStatus;

extern "C" int CheckVersion(const char* url, const char* currentVersion, char* version, int versionSize,
                            char* source, int sourceSize, char* md5, int md5Size, char* description,
                            int descriptionSize, char* sha1, int sha1Size, char* releaseTime,
                            int releaseTimeSize, int* forceOut, int* autoOut) {
    if (url == nullptr || currentVersion == nullptr) {
        SetStatus(L"[CheckVersion] Version url or current version is empty.");
        return 0;
    }
    // The reply has no MAC and its key ships beside the program: only the
    // server's verified certificate tells its reply from anyone else's.
    if (!casswin::IsHttpsUrl(url)) {
        SetStatus(L"[CheckVersion] Version url is not https");
        return 0;
    }
    CHTTPClient client;
    casswin::LimitToHttps(client);
    if (!client.Get(url)) {
        SetStatus(L"[CheckVersion] Can not request version from server");
        return 0;
    }
    long code = client.GetResponseCode();
    if (code != 200) {
        SetStatus(FormatWString(L"[CheckVersion] Server reply a error: %d", int(code)));
        return 0;
    }
    std::string body = client.GetResponseBody();
    if (body.empty()) {
        SetStatus(L"[CheckVersion] Empty response from server");
        return 0;
    }
    std::string plain;
    if (!casswin::DecryptReply(Base64Decode(body), &plain)) {
        SetStatus(L"[CheckVersion] Decrypt data error");
        return 0;
    }
    // Drops everything from the first NUL, so zero bytes after the JSON text in the last block do
    // not reach the parser.
    plain.resize(plain.find('\0') == std::string::npos ? plain.size() : plain.find('\0'));
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(plain, root, false)) {
        SetStatus(L"[CheckVersion] Can not parse response");
        return 0;
    }
    if (!root.isObject() || !root.isMember("code") || !root.isMember("data")) {
        SetStatus(L"[CheckVersion] Response format error");
        return 0;
    }
    const Json::Value& data = root["data"];
    bool complete = data.isObject();
    // All eight keys must be present; the sources themselves are checked below.
    for (const char* key : {"releasetime", "version", "sourcecount", "filemd5", "SHA1", "force_update",
                            "casswin", "description"})
        complete = complete && data.isMember(key);
    std::string offered, released, fileMd5, fileSha1;
    if (complete) {
        offered = data["version"].asString();
        released = data["releasetime"].asString();
        fileMd5 = data["filemd5"].asString();
        fileSha1 = data["SHA1"].asString();
    }
    // The version names the installer file; the other texts go into
    // config.ini lines and the question box.
    if (!complete || !casswin::IsAcceptedVersionText(offered) || !casswin::HasNoControlCharacters(released) ||
        !casswin::HasNoControlCharacters(fileMd5) || !casswin::HasNoControlCharacters(fileSha1)) {
        SetStatus(L"[CheckVersion] response element error");
        return 0;
    }
    int sourceCount = data["sourcecount"].asInt();
    if (sourceCount < 1) {
        SetStatus(L"[CheckVersion] Have not any download source");
        return 0;
    }
    if (!casswin::IsNewerVersion(currentVersion, offered.c_str())) {
        SetStatus(L"[CheckVersion] Need not update");
        return 0;
    }
    std::vector<std::string> sources;
    // Collects source0, source1, ... up to sourcecount, stopping at the first missing key; e.g.
    // sourcecount 3 with only source0 present gives one source. A single source that IsOpenableUrl
    // rejects fails the whole reply.
    for (int i = 0; i < sourceCount; ++i) {
        std::string key = "source" + std::to_string(i);
        if (!data.isMember(key)) break;
        std::string s = data[key].asString();
        if (!IsOpenableUrl(s)) {
            SetStatus(L"[CheckVersion] response element error");
            return 0;
        }
        sources.push_back(s);
    }
    if (sources.empty()) {
        SetStatus(L"[CheckVersion] Have not any download source");
        return 0;
    }
    // One of the collected sources is picked at random and passed back; the others are dropped.
    const std::string& chosen = sources[casswin::PickRandomIndex(int(sources.size()))];
    casswin::CopyTextCut(version, versionSize, offered);
    casswin::CopyTextCut(source, sourceSize, chosen);
    casswin::CopyTextCut(md5, md5Size, fileMd5);
    casswin::CopyTextCut(description, descriptionSize, data["description"].asString());
    casswin::CopyTextCut(sha1, sha1Size, fileSha1);
    casswin::CopyTextCut(releaseTime, releaseTimeSize, released);
    // A flag is 1 only when its field equals 1; any other number gives 0.
    if (forceOut) *forceOut = data["force_update"].asInt() == 1 ? 1 : 0;
    if (autoOut) *autoOut = data["casswin"].asInt() == 1 ? 1 : 0;
    SetStatus(L"[CheckVersion] Need update");
    return 1;
}
