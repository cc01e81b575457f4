#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "foundation/Deployment.h"
#include "netcontrol/DnsConfig.h"
#include "tests/support/TempFolder.h"

namespace {

class DnsConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        resolv_ = dir_.path() + "/resolv.conf";
        saved_ = dir_.path() + "/resolv.conf.saved";
        previous_ = CDeployment::GetInstance().Get("resolv_conf");
        CDeployment::GetInstance().Set("resolv_conf", resolv_);
        dnsconfig::SetBackendForTest(dnsconfig::Backend::File);
        dnsconfig::SetSavedPathForTest(saved_);
    }
    void TearDown() override {
        dnsconfig::SetBackendForTest(dnsconfig::Backend::Auto);
        dnsconfig::SetSavedPathForTest("");
        dnsconfig::SetResolvectlRunnerForTest(nullptr);
        CDeployment::GetInstance().Set("resolv_conf", previous_);
    }
    void Write(const std::string& text) { std::ofstream(resolv_, std::ios::binary) << text; }
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ino_t Inode() {
        struct stat st {};
        stat(resolv_.c_str(), &st);
        return st.st_ino;
    }
    TempFolder dir_{"dns"};
    std::string resolv_, saved_, previous_;
};

TEST_F(DnsConfigTest, SetAddAndWithdrawRestoreByteForByte) {
    const std::string original =
        "# managed elsewhere\nsearch corp.example\n  nameserver 192.168.1.1\nnameserver 192.168.1.2\noptions edns0 trust-ad";
    Write(original);
    ino_t inode = Inode();
    ASSERT_TRUE(dnsconfig::SetServers("orvex1", {"10.198.75.61"}));
    EXPECT_EQ(Read(resolv_),
              "# managed elsewhere\nsearch corp.example\nnameserver 10.198.75.61\noptions edns0 trust-ad\n");
    ASSERT_TRUE(dnsconfig::AddServer("orvex1", "8.8.4.4"));
    EXPECT_EQ(Read(resolv_), "# managed elsewhere\nsearch corp.example\nnameserver 10.198.75.61\n"
                             "nameserver 8.8.4.4\noptions edns0 trust-ad\n");
    struct stat st {};
    ASSERT_EQ(stat(saved_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Read(saved_), original);

    dnsconfig::Withdraw("orvex1");
    EXPECT_EQ(Read(resolv_), original);
    EXPECT_EQ(Inode(), inode);
    EXPECT_NE(access(saved_.c_str(), F_OK), 0);
    dnsconfig::Withdraw("orvex1");  // nothing saved: nothing changes
    EXPECT_EQ(Read(resolv_), original);
}

TEST_F(DnsConfigTest, AnotherProgramsRewriteWinsOverTheSavedCopy) {
    Write("nameserver 192.168.1.1\n");
    ASSERT_TRUE(dnsconfig::SetServers("orvex1", {"10.198.75.61"}));
    Write("nameserver 172.16.0.1\n");
    dnsconfig::Withdraw("orvex1");
    EXPECT_EQ(Read(resolv_), "nameserver 172.16.0.1\n");
    EXPECT_NE(access(saved_.c_str(), F_OK), 0);
}

TEST_F(DnsConfigTest, StartupRestoresACopyLeftByAnEarlierRun) {
    Write("nameserver 10.198.75.61\n");
    std::ofstream(saved_, std::ios::binary) << "search a.example\nnameserver 192.168.1.1";
    dnsconfig::ResetAtStartup();
    EXPECT_EQ(Read(resolv_), "search a.example\nnameserver 192.168.1.1");
    EXPECT_NE(access(saved_.c_str(), F_OK), 0);
}

TEST_F(DnsConfigTest, AddWithoutPrimaryKeepsTheServersThere) {
    Write("nameserver 192.168.1.1\n");
    ASSERT_TRUE(dnsconfig::AddServer("orvex1", "8.8.4.4"));
    EXPECT_EQ(Read(resolv_), "nameserver 192.168.1.1\nnameserver 8.8.4.4\n");
}

TEST_F(DnsConfigTest, ResolvectlArgumentVectors) {
    std::vector<std::vector<std::string>> runs;
    dnsconfig::SetBackendForTest(dnsconfig::Backend::Resolvectl);
    dnsconfig::SetResolvectlRunnerForTest([&](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return 0;
    });
    Write("nameserver 192.168.1.1\n");
    EXPECT_TRUE(dnsconfig::SetServers("orvex1", {"10.198.75.61"}));
    EXPECT_TRUE(dnsconfig::AddServer("orvex1", "8.8.4.4"));
    dnsconfig::FlushCaches();
    dnsconfig::Withdraw("orvex1");
    dnsconfig::Withdraw("orvex1");
    std::vector<std::vector<std::string>> want{
        {"resolvectl", "dns", "orvex1", "10.198.75.61"},
        {"resolvectl", "dns", "orvex1", "10.198.75.61", "8.8.4.4"},
        {"resolvectl", "flush-caches"},
        {"resolvectl", "revert", "orvex1"},
    };
    EXPECT_EQ(runs, want);
    EXPECT_EQ(Read(resolv_), "nameserver 192.168.1.1\n");
}

}  // namespace
