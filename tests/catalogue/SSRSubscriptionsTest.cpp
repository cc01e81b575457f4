#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "catalogue/SSRSubscriptions.h"
#include "node/NodeInfo.h"
#include "tests/support/TempFolder.h"

namespace {

// Each test hands its own application folder over with a first load, as
// the relay's start does through the catalogue, and starts from an empty
// list.
class SSRSubscriptions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        dir_.Folder("config");
        Load();
        ClearSSRSubscriptions();
    }
    void TearDown() override { ClearSSRSubscriptions(); }
    void Load() const { LoadSSRSubscriptions(dir_.wpath()); }
    std::string File() const { return folder + "/config/ssrsubscriptions.ini"; }
    void WriteFile(const std::string& text) const { std::ofstream(File()) << "[basic]\n" << text; }
    std::string ReadFile() const {
        std::stringstream s;
        s << std::ifstream(File()).rdbuf();
        return s.str();
    }
    bool FileExists() const { return access(File().c_str(), F_OK) == 0; }

    TempFolder dir_{"subs"};
    const std::string& folder = dir_.path();
};

// All fifteen keys of subscription n with the given url and group.
std::string Entry(int n, const std::string& group, const std::string& url, const std::string& rest = "") {
    std::string k = std::to_string(n);
    return "groupname" + k + "=" + group + "\nurl" + k + "=" + url + "\nrecently_updated" + k +
           "=7\nfrequency" + k + "=2\n" + rest;
}

TEST_F(SSRSubscriptions, EveryFieldSurvivesSaveAndLoad) {
    CNodeInfo node;
    node.type = kNodeShadowsocks;
    node.host = "tpl.example";
    node.port = 8388;
    node.user = "u";
    node.password = std::string("pass\0word\xff", 10);  // any 10 bytes
    node.method = "aes-256-cfb";
    node.protocol = "auth_aes128_md5";
    node.protocolParam = "1:2";
    node.obfs = "http_simple";
    node.obfsParam = "cdn.example";
    EXPECT_EQ(AddSSRSubscription(L"https://a.example/sub", 3, L"obfs-default", &node), 1);
    EXPECT_EQ(AddSSRSubscription(L"https://b.example/sub", 0, L"", nullptr), 1);

    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = ReadFile();
    // Base64 of exactly the 10 and 3 bytes (made with coreutils base64).
    EXPECT_NE(text.find("p_password1=cGFzcwB3b3Jk/w==\n"), std::string::npos) << text;
    EXPECT_NE(text.find("p_protocolparam1=MToy\n"), std::string::npos);
    EXPECT_NE(text.find("p_password2=\n"), std::string::npos);

    ClearSSRSubscriptions();
    Load();
    std::vector<CSSRSubscription> list = GetSSRSubscriptions();
    ASSERT_EQ(list.size(), 2u);
    const CSSRSubscription& a = list[0];
    EXPECT_EQ(a.url, L"https://a.example/sub");
    EXPECT_EQ(a.groupName, L"");
    EXPECT_EQ(a.recentlyUpdated, 0);
    EXPECT_EQ(a.frequency, 3);
    EXPECT_EQ(a.defaultParamsOfObfs, L"obfs-default");
    EXPECT_EQ(a.templateType, kNodeShadowsocks);
    EXPECT_EQ(a.templateServer, "tpl.example");
    EXPECT_EQ(a.templatePort, 8388);
    EXPECT_EQ(a.templateUser, "u");
    EXPECT_EQ(a.templatePassword, node.password);
    EXPECT_EQ(a.templateMethod, "aes-256-cfb");
    EXPECT_EQ(a.templateProtocol, "auth_aes128_md5");
    EXPECT_EQ(a.templateProtocolParam, "1:2");
    EXPECT_EQ(a.templateObfs, "http_simple");
    EXPECT_EQ(a.templateObfsParam, "cdn.example");
    EXPECT_EQ(list[1].url, L"https://b.example/sub");
    EXPECT_EQ(list[1].frequency, 0);
    EXPECT_FALSE(list[1].HasTemplate());
    EXPECT_EQ(list[1].templateType, 5);
}

TEST_F(SSRSubscriptions, LoadingHandWrittenFiles) {
    // 1, 2 and 4: the missing groupname3 ends the list.
    WriteFile(Entry(1, "", "u1") + Entry(2, "g2", "u2") + Entry(4, "g4", "u4"));
    Load();
    std::vector<CSSRSubscription> list = GetSSRSubscriptions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].groupName, L"");  // present but empty
    EXPECT_EQ(list[0].recentlyUpdated, 7);
    EXPECT_EQ(list[1].groupName, L"g2");

    // A repeated URL in another case and an empty URL are skipped; a
    // template needs both server and port; the all-ones time reads negative.
    ClearSSRSubscriptions();
    WriteFile(
        Entry(1, "a", "http://X.example", "p_server1=s\np_server_port1=0\np_type1=6\n") +
        Entry(2, "b", "http://x.EXAMPLE") + Entry(3, "c", "") +
        Entry(4, "d", "http://y", "p_server_port4=99\np_type4=6\n") +
        "groupname5=e\nurl5=http://z\nrecently_updated5=4294967295\np_server5=s\np_server_port5=70000\n" +
        "p_type5=\np_password5=cHc=\np_obfsparam5=\n");
    Load();
    list = GetSSRSubscriptions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].groupName, L"a");
    EXPECT_FALSE(list[0].HasTemplate());
    EXPECT_EQ(list[0].templateType, 5);
    EXPECT_EQ(list[0].templateServer, "");
    EXPECT_EQ(list[1].url, L"http://y");
    EXPECT_FALSE(list[1].HasTemplate());
    EXPECT_EQ(list[1].templatePort, 0);
    EXPECT_EQ(list[2].recentlyUpdated, -1);
    EXPECT_EQ(list[2].frequency, 0);
    EXPECT_EQ(list[2].templatePort, 70000 & 0xFFFF);  // kept in 16 bits
    EXPECT_EQ(list[2].templateType, 5);               // empty type reads 5
    EXPECT_EQ(list[2].templatePassword, "pw");

    // A second load adds only URLs not yet listed.
    Load();
    EXPECT_EQ(GetSSRSubscriptions().size(), 3u);
}

TEST_F(SSRSubscriptions, ChangesSaveAtOnce) {
    CNodeInfo node;
    node.host = "t";
    node.port = 1;
    ASSERT_EQ(AddSSRSubscription(L"http://A", 1, L"p", &node), 1);
    WriteFile(Entry(1, "kept", "http://A"));  // gives the record a group name
    ClearSSRSubscriptions();
    Load();
    EXPECT_EQ(AddSSRSubscription(L"HTTP://a", 3, L"other", nullptr), 1);  // exists: unchanged
    EXPECT_TRUE(FindSSRSubscription(L"http://a"));
    EXPECT_EQ(GetSSRSubscriptions().size(), 1u);
    EXPECT_EQ(GetSSRSubscriptions()[0].frequency, 2);

    ASSERT_TRUE(UpdateSSRSubscription(L"http://a", 0, L"q", &node));
    EXPECT_EQ(GetSSRSubscriptions()[0].templateServer, "t");
    ASSERT_TRUE(UpdateSSRSubscription(L"http://a", 1, L"q", nullptr));
    CSSRSubscription s = GetSSRSubscriptions()[0];
    EXPECT_EQ(s.groupName, L"kept");
    EXPECT_EQ(s.templateType, 5);
    EXPECT_EQ(s.templatePort, 0);
    EXPECT_EQ(s.templateServer, "");
    EXPECT_FALSE(UpdateSSRSubscription(L"http://none", 1, L"", nullptr));
    EXPECT_FALSE(UpdateSSRSubscription(L"", 1, L"", nullptr));
    EXPECT_NE(ReadFile().find("groupname1=kept\n"), std::string::npos);

    // A line break could not be stored: refused, nothing changes.
    EXPECT_EQ(AddSSRSubscription(L"http://b\r\nurl2=x", 1, L"", nullptr), 0);
    node.password = "a\nb";
    EXPECT_EQ(AddSSRSubscription(L"http://c", 1, L"", &node), 0);
    EXPECT_FALSE(UpdateSSRSubscription(L"http://a", 1, L"x\r", nullptr));
    EXPECT_EQ(GetSSRSubscriptions().size(), 1u);

    EXPECT_FALSE(RemoveSSRSubscription(L"http://none"));
    EXPECT_TRUE(RemoveSSRSubscription(L"HTTP://A"));
    EXPECT_FALSE(FileExists());  // an empty list leaves no file
}

// Without a folder there is no file to use: nothing is read or written
// (not "/config/ssrsubscriptions.ini" at the root).
TEST(SSRSubscriptionsWithoutFolder, LoadAndSaveDoNothing) {
    LoadSSRSubscriptions(L"");
    EXPECT_EQ(AddSSRSubscription(L"http://a", 1, L"", nullptr), 1);
    SaveSSRSubscriptions();
    LoadSSRSubscriptions(L"");
    EXPECT_EQ(GetSSRSubscriptions().size(), 1u);
    EXPECT_NE(access("/config/ssrsubscriptions.ini", F_OK), 0);
    ClearSSRSubscriptions();
}

}  // namespace
