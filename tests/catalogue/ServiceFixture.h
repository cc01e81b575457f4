// The service fixture (tests/fixtures/service/service_server.py) for the
// catalogue tests: a test CA made for the run, the server on 127.0.0.1
// (plain and TLS), its reply folder, and a deployment file that points the
// service API and the geolocation services at it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Deployment.h"
#include "platform/process/ChildProcess.h"

class ServiceFixture {
public:
    // Starts everything; false (with a message) when the server never came up.
    bool Start() {
        char tmpl[] = "/tmp/lk-service-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        replies = dir + "/replies";
        mkdir(replies.c_str(), 0700);
        const std::string fixtures = LARKMOOR_SOURCE_DIR "/tests/fixtures/";
        if (platform::RunProcess("/bin/bash", {"bash", fixtures + "foundation/make_test_ca.sh", dir}, {},
                                 nullptr, 60000) != 0)
            return false;
        const std::string ports = dir + "/ports";
        // -B: no bytecode beside the sources (this child's environment is
        // empty, so the tests' PYTHONDONTWRITEBYTECODE does not reach it).
        server = platform::SpawnProcess("/usr/bin/python3",
                                        {"python3", "-B", fixtures + "service/service_server.py", replies,
                                         dir + "/server.pem", dir + "/server.key", ports});
        for (int i = 0; i < 200 && server > 0; ++i) {
            std::ifstream in(ports);
            if (in >> httpPort >> httpsPort) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return httpsPort > 0;
    }

    void Stop() {
        if (server > 0) platform::StopChild(server, 2000);
        server = -1;
        if (!dir.empty()) platform::RunProcess("/bin/rm", {"rm", "-rf", dir}, {}, nullptr, 10000);
    }

    std::string Http() const { return "http://127.0.0.1:" + std::to_string(httpPort); }
    std::string Https() const { return "https://127.0.0.1:" + std::to_string(httpsPort); }
    std::string CaFile() const { return dir + "/ca.pem"; }

    // Writes a deployment file with the API at `apiBase` (the "/api" path
    // added), the geolocation services on plain HTTP, and `ca`, and loads it.
    std::string UseDeployment(const std::string& apiBase, const std::string& ca) const {
        std::string path = dir + "/deployment.ini";
        std::ofstream f(path);
        f << "[basic]\nservice_api_base=" << apiBase << "/api\nca_bundle=" << ca << "\n"
          << "geo_text_base=" << Http() << "/text\ngeo_service_1_base=" << Http() << "/one\n"
          << "geo_service_2_base=" << Http() << "/two\ngeo_service_3_base=" << Http() << "/three\n";
        f.close();
        CDeployment::GetInstance().LoadFile(path);
        return path;
    }

    // A reply file under the reply folder ("GET/json/1.2.3.4",
    // "POST/api/win-client.php/login/a@b"), with a status other than 200.
    void Reply(const std::string& name, const std::string& body, int status = 200) const {
        std::string path = replies + "/" + name;
        platform::RunProcess("/bin/mkdir", {"mkdir", "-p", path.substr(0, path.rfind('/'))}, {}, nullptr,
                             10000);
        std::ofstream(path, std::ios::binary) << body;
        if (status != 200)
            std::ofstream(path + ".status") << status;
        else
            unlink((path + ".status").c_str());
    }
    // ".close" or ".hang" beside a reply file.
    void Marker(const std::string& name, const std::string& marker) const {
        std::string path = replies + "/" + name;
        platform::RunProcess("/bin/mkdir", {"mkdir", "-p", path.substr(0, path.rfind('/'))}, {}, nullptr,
                             10000);
        std::ofstream(path + marker) << "";
    }

    void Unmark(const std::string& name, const std::string& marker) const {
        unlink((replies + "/" + name + marker).c_str());
    }

    // The requests seen since the last call, one "METHOD path body" each.
    std::vector<std::string> TakeRequests() const {
        std::vector<std::string> lines;
        std::ifstream in(replies + "/requests.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        unlink((replies + "/requests.log").c_str());
        return lines;
    }

    std::string dir, replies;
    pid_t server = -1;
    int httpPort = 0, httpsPort = 0;
};
