// The update library's test bench: a module folder of its own (with
// update/ and config/deployment.ini) that the statically linked library is
// attached to, and the HTTPS fixture server on 127.0.0.1 with a CA made for
// the run, serving the files of a folder. Version replies are encrypted with
// the openssl and base64 tools, not with the library's own code.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "platform/process/ChildProcess.h"
#include "updater/Casswin.h"
#include "updater/UpdaterState.h"

namespace updater_test {

// Reads the whole file as raw bytes. A missing file gives an empty string, which RequestLog and
// the polling callers depend on.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream truncates any old content, and it is closed at the end of the statement, so
// the data is on disk when this returns.
inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// access() follows links, so a dangling symlink counts as absent.
inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Lowercase hex, two digits per byte with the high nibble first; for example, byte 0x3A becomes
// "3a". ServeReply passes the key and IV to openssl in this form.
inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Polls until `done` holds; false after `seconds`.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
    // The steady clock keeps the deadline safe from wall-clock changes. done() is tested before
    // the deadline, so a condition that holds at the last poll still returns true.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The "data" object of a version reply, member by member; `omit` drops
// one, `extra` adds raw members.
struct ReplyData {
    std::string version = "2.0";
    std::string releasetime = "2026-12-01";
    std::string sourcecount = "1";
    std::string filemd5 = "0123456789abcdef0123456789abcdef";
    std::string sha1 = "";
    std::string force_update = "0";
    std::string casswin = "1";
    std::string description = "line one\\nline two";
    std::map<std::string, std::string> sources{{"source0", "https://127.0.0.1/files/setup"}};
    std::string omit;
    std::string extra;

    // The std::map emits members sorted by key, not in declaration order. A source named like a
    // fixed member overwrites it. sourcecount, force_update and casswin go in unquoted, as JSON
    // numbers.
    std::string Json() const {
        std::map<std::string, std::string> m = {
            {"releasetime", "\"" + releasetime + "\""},
            {"version", "\"" + version + "\""},
            {"sourcecount", sourcecount},
            {"filemd5", "\"" + filemd5 + "\""},
            {"SHA1", "\"" + sha1 + "\""},
            {"force_update", force_update},
            {"casswin", casswin},
            {"description", "\"" + description + "\""},
        };
        for (const auto& [k, v] : sources) m[k] = "\"" + v + "\"";
        // With omit empty, nothing is erased.
        m.erase(omit);
        std::string out = "{";
        // A size above 1 means something follows the "{", so a comma is needed. For example, the
        // first member gives {"SHA1":"" and the next one adds ,"casswin":1.
        for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
        if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
        return out + "}";
    }
};

class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/lk-updater-XXXXXX";
        // mkdtemp gives each run a fresh folder. make_test_ca.sh fills it with server.pem,
        // server.key and the ca.pem that SetUp points deployment.ini at.
        dir_ = mkdtemp(tmpl);
        docroot_ = dir_ + "/www";
        mkdir(docroot_.c_str(), 0755);
        const std::string fixtures = LARKMOOR_SOURCE_DIR "/tests/fixtures/foundation/";
        std::string out;
        ASSERT_EQ(
            platform::RunProcess("/bin/bash", {"bash", fixtures + "make_test_ca.sh", dir_}, {}, &out, 60000),
            0);
        const std::string ports = dir_ + "/ports";
        // -B: no bytecode beside the sources (this child's environment is
        // empty, so the tests' PYTHONDONTWRITEBYTECODE does not reach it).
        const std::string script = fixtures + "http_server.py";
        std::vector<std::string> argv = {
            "python3", "-B", script, dir_ + "/server.pem", dir_ + "/server.key", ports, docroot_};
        server_ = platform::SpawnProcess("/usr/bin/python3", argv);
        ASSERT_GT(server_, 0);
        // The server writes its plain and HTTPS ports to this file. A read of a half-written file
        // fails the extraction and is simply retried.
        ASSERT_TRUE(WaitFor([&] {
            std::ifstream in(ports);
            return bool(in >> httpPort_ >> httpsPort_);
        })) << "fixture server did not start";
    }
    static void TearDownTestSuite() {
        // The server is stopped only if it was spawned. rm -rf then removes every module folder of
        // the run with it.
        if (server_ > 0) platform::StopChild(server_, 2000);
        std::string out;
        platform::RunProcess("/bin/rm", {"rm", "-rf", dir_}, {}, &out, 10000);
    }

    void SetUp() override {
        // counter_ gives each test its own module folder, so files left by earlier tests are never
        // seen.
        module_ = dir_ + "/module-" + std::to_string(++counter_);
        mkdir(module_.c_str(), 0755);
        // The tests treat update/ at 0700 as the trusted state; loosening it to 0770 makes
        // installs refuse.
        mkdir((module_ + "/update").c_str(), 0700);
        mkdir((module_ + "/config").c_str(), 0755);
        WriteFile(module_ + "/config/deployment.ini", "[basic]\nca_bundle=" + dir_ + "/ca.pem\n");
        casswin::AttachModule(module_ + "/libcasswin.so", false);
        // Removing the log makes RequestLog() show only this test's requests.
        unlink((docroot_ + "/requests.log").c_str());
    }
    void TearDown() override {
        // Clears the library's global state (module, update record and host) so the next test
        // starts clean.
        casswin::DetachModule();
        casswin::SetUpdateRecord({});
        casswin::SetHost(nullptr, 0);
    }

    static std::string Url(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
    }
    // The same server's plain listener.
    static std::string HttpUrl(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    }
    // Converts the wide status to UTF-8 so it compares directly with narrow literals.
    static std::string Status() { return WideToUtf8String(casswin::GetLastStatus()); }
    std::string UpdatePath(const std::string& name) const { return module_ + "/update/" + name; }

    // Encrypts `plain` (padded with spaces to whole blocks) with the
    // deployment's key material and stores its base64 as www/<name>.
    // `wrapped` keeps base64's line breaks.
    static void ServeReply(const std::string& name, std::string plain, bool wrapped = false) {
        const CDeployment& d = CDeployment::GetInstance();
        std::string seed = d.Get("update_key_seed");
        // Takes the first 16 characters of prefix plus MD5 hex, giving 16 bytes for AES-128.
        std::string key = (d.Get("update_key_prefix") + Md5Hex(seed.data(), seed.size())).substr(0, 16);
        // Characters 8 through 23 of the constant; substr throws if the constant has 8 characters
        // or fewer.
        std::string iv = d.Get("update_iv_constant").substr(8, 16);
        // For example, 37 bytes get 11 spaces to reach 48, and 32 bytes get none.
        plain.append((16 - plain.size() % 16) % 16, ' ');
        WriteFile(dir_ + "/plain", plain);
        std::string out;
        // -nopad because the spaces above already fill whole blocks; otherwise openssl would add
        // its own padding.
        ASSERT_EQ(platform::RunProcess("/usr/bin/openssl",
                                       {"openssl", "enc", "-aes-128-cbc", "-nopad", "-K", Hex(key), "-iv",
                                        Hex(iv), "-in", dir_ + "/plain", "-out", dir_ + "/cipher"},
                                       {}, &out, 10000),
                  0);
        std::vector<std::string> argv = {"base64", dir_ + "/cipher"};
        // -w0 must follow the program name as an option; without it base64 wraps its output lines.
        if (!wrapped) argv.insert(argv.begin() + 1, "-w0");
        ASSERT_EQ(platform::RunProcess("/usr/bin/base64", argv, {}, &out, 10000), 0);
        // out holds base64's stdout, which is served as is.
        WriteFile(docroot_ + "/" + name, out);
    }
    static void ServeData(const std::string& name, const ReplyData& data) {
        ServeReply(name, "{\"code\":0,\"data\":" + data.Json() + "}");
    }
    static std::string RequestLog() { return ReadFile(docroot_ + "/requests.log"); }

    static std::string dir_, docroot_;
    static pid_t server_;
    static int httpPort_, httpsPort_;
    static int counter_;
    std::string module_;
};

inline std::string UpdaterTest::dir_;
inline std::string UpdaterTest::docroot_;
// -1 makes TearDownTestSuite skip StopChild when spawning never happened.
inline pid_t UpdaterTest::server_ = -1;
inline int UpdaterTest::httpPort_ = 0;
inline int UpdaterTest::httpsPort_ = 0;
inline int UpdaterTest::counter_ = 0;

}  // namespace updater_test
