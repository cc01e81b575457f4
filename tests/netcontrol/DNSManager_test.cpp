#include <gtest/gtest.h>

#include "NetcontrolTestSupport.h"
#include "netcontrol/DNSManager.h"

namespace {

struct Preset {
    int id;
    const wchar_t* english;
    const wchar_t* chinese;
    const wchar_t* primary;
    const wchar_t* secondary;
    int flag;
    int recommendation;
};

// The table as published, preset 8 under its chosen display name.
const Preset kPresets[] = {
    {0, L"Smart DNS", L"智能分流DNS", L"127.0.0.1", L"", 1, 2},
    {1, L"Use your own DNS", L"手动指定DNS", L"", L"", 0, 0},
    {2, L"Open DNS", L"Open DNS", L"208.67.222.222", L"208.67.220.220", 1, 1},
    {3, L"Google DNS", L"谷歌 DNS", L"8.8.8.8", L"8.8.4.4", 1, 1},
    {4, L"Sprint DNS", L"Sprint DNS", L"204.97.212.10", L"204.117.214.10", 1, 1},
    {5, L"DNS Advantage", L"DNS Advantage", L"156.154.70.1", L"156.154.71.1", 1, 1},
    {6, L"Comodo Secure DNS", L"Comodo安全DNS", L"8.26.56.26", L"8.20.247.20", 1, 1},
    {7, L"Norton ConnectSafe", L"诺顿安全连接DNS", L"199.85.126.10", L"199.85.127.10", 1, 1},
    {8, L"Public DNS", L"Public DNS", L"82.200.69.80", L"84.200.70.40", 1, 1},
    {9, L"Level3 DNS", L"Level3 DNS", L"209.244.0.3", L"209.244.0.4", 1, 1},
    {10, L"OpenNIC", L"OpenNIC", L"46.151.208.154", L"128.199.248.105", 1, 1},
    {11, L"Dyn", L"Dyn", L"216.146.35.35", L"216.146.36.36", 1, 1},
    {12, L"SafeDNS", L"SafeDNS", L"195.46.39.39", L"195.46.39.40", 1, 1},
    {13, L"114 DNS(China)", L"114 DNS(中国)", L"114.114.114.114", L"114.114.115.115", 1, 2},
    {14, L"AliDNS(China)", L"阿里巴巴DNS(中国)", L"223.5.5.5", L"223.6.6.6", 1, 2},
    {15, L"Baidu DNS(China)", L"百度DNS(中国)", L"180.76.76.76", L"", 1, 2},
    {16, L"OneDNS(China Southern)", L"OneDNS(中国北方专用)", L"112.124.47.27", L"42.236.82.22", 1, 2},
    {17, L"OneDNS(China Northern)", L"OneDNS(中国南方专用)", L"114.215.126.16", L"", 1, 2},
    {18, L"DNS Pai(China Telecom)", L"DNS派(中国电信)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {19, L"DNS Pai(China Unicom)", L"DNS派(中国联通)", L"123.125.81.6", L"140.207.198.6", 1, 2},
    {20, L"DNS Pai(China Mobile)", L"DNS派(中国移动)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {21, L"DNS Pai(China Railway Com.)", L"DNS派(中国铁通)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {22, L"CNNIC SDNS(China)", L"CNNIC SDNS(中国)", L"1.2.4.8", L"210.2.4.8", 1, 2},
    {23, L"BeiJing Telecom(China)", L"北京电信(中国)", L"219.141.136.10", L"219.141.140.10", 1, 2},
    {24, L"BeiJing Unicom(China)", L"北京联通(中国)", L"202.106.196.115", L"202.106.46.151", 1, 2},
    {25, L"ChongQing Telecom(China)", L"重庆电信(中国)", L"61.128.192.68", L"61.128.128.68", 1, 2},
    {26, L"ChongQing Unicom(China)", L"重庆联通(中国)", L"221.5.203.98", L"221.7.92.98", 1, 2},
    {27, L"FuJian Telecom(China)", L"福建电信(中国)", L"218.85.152.99", L"218.85.157.99", 1, 2},
    {28, L"GuangDong Telecom(China)", L"广东电信(中国)", L"202.96.128.86", L"202.96.128.166", 1, 2},
    {29, L"GuangDong Unicom(China)", L"广东联通(中国)", L"210.21.196.6", L"221.5.88.88", 1, 2},
    {30, L"HuNang Telecom(China)", L"湖南电信(中国)", L"222.246.129.80", L"59.51.78.211", 1, 2},
    {31, L"JiangSu Telecom(China)", L"江苏电信(中国)", L"218.2.2.2", L"218.4.4.4", 1, 2},
    {32, L"JiangSu Unicom(China)", L"江苏联通(中国)", L"221.6.4.66", L"221.6.4.67", 1, 2},
    {33, L"ShangHai Telecom(China)", L"上海电信(中国)", L"202.96.209.133", L"116.228.111.118", 1, 2},
    {34, L"ShangHai Unicom(China)", L"上海联通(中国)", L"210.22.70.3", L"210.22.84.3", 1, 2},
    {35, L"TianJin Telecom(China)", L"天津电信(中国)", L"219.150.32.132", L"219.146.0.132", 1, 2},
    {36, L"ZheJiang Telecom(China)", L"浙江电信(中国)", L"202.101.172.35", L"61.153.177.196", 1, 2},
    {37, L"ZheJiang Unicom(China)", L"浙江联通(中国)", L"221.12.1.227", L"221.12.33.227", 1, 2},
};

class DNSManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mgr_ = CDNSManager::GetInstance();
        SetOwnDNSServers(L"", L"");
    }
    void TearDown() override {
        CDNSManager::DestroyInstance();
        SetOwnDNSServers(L"", L"");
    }
    std::string File() const { return folder_.Config("dns.ini"); }

    TempProgramFolder folder_;
    CDNSManager* mgr_ = nullptr;
};

TEST_F(DNSManagerTest, PresetTableAsListed) {
    ASSERT_EQ(CDNSManager::GetPresetCount(), 38);
    const DnsPresetRecord* table = CDNSManager::GetPresetTable();
    for (const Preset& p : kPresets) {
        const DnsPresetRecord& r = table[p.id];
        SCOPED_TRACE(p.id);
        EXPECT_EQ(r.id, p.id);
        EXPECT_EQ(r.englishName, p.english);
        EXPECT_EQ(r.chineseName, p.chinese);
        EXPECT_EQ(r.primary, p.primary);
        EXPECT_EQ(r.secondary, p.secondary);
        EXPECT_EQ(r.flag, p.flag);
        EXPECT_EQ(r.recommendation, p.recommendation);
    }
    EXPECT_TRUE(table[38].englishName.empty());
    EXPECT_EQ(CDNSManager::FindPreset(38), nullptr);
    EXPECT_EQ(CDNSManager::FindPreset(-1), nullptr);
    EXPECT_EQ(CDNSManager::GetPresetAfter(0)->id, 1);
    EXPECT_EQ(CDNSManager::GetPresetAfter(37), nullptr);
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->id, 1);
}

TEST_F(DNSManagerTest, ChoiceAndRepairs) {
    EXPECT_TRUE(mgr_->IsSmartDNS());
    mgr_->SetCurrentDNS(38, L"", L"");
    EXPECT_EQ(mgr_->CurrentDNS, 0);
    mgr_->SetCurrentDNS(3, L"1.1.1.1", L"");  // servers only for preset 1
    EXPECT_EQ(mgr_->GetCurrentDNS()->id, 3);
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->primary, L"");
    // Own servers are kept only as dotted IPv4 text: they end up in adapter commands.
    struct {
        const wchar_t* primary;
        const wchar_t* secondary;
        const wchar_t* keptPrimary;
        const wchar_t* keptSecondary;
    } own[] = {{L"9.9.9.9", L"149.112.112.112", L"9.9.9.9", L"149.112.112.112"},
               {L"9.9.9.9 name=x", L"1.1", L"", L""},
               {L"", L"8.8.4.4", L"", L"8.8.4.4"}};
    for (const auto& c : own) {
        mgr_->SetCurrentDNS(1, c.primary, c.secondary);
        EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->primary, c.keptPrimary);
        EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->secondary, c.keptSecondary);
    }
    mgr_->CurrentDNS = 99;
    EXPECT_EQ(mgr_->GetCurrentDNS(), nullptr);
    EXPECT_FALSE(mgr_->IsSmartDNS());
    mgr_->EnsureValidCurrentDNS();
    EXPECT_EQ(mgr_->CurrentDNS, 1);
    mgr_->DefaultDNSForSmart = 40;
    mgr_->NativeDNSForSmart = -3;
    EXPECT_EQ(mgr_->GetDefaultSmartDNS()->id, 3);
    EXPECT_EQ(mgr_->GetNativeSmartDNS()->id, 13);
}

TEST_F(DNSManagerTest, LoadAndSave) {
    EXPECT_FALSE(mgr_->Load());  // no folder
    mgr_->SetDataPath(nullptr);
    mgr_->SetDataPath(folder_.wpath().c_str());
    EXPECT_FALSE(mgr_->Load());  // no file
    mgr_->Save();
    EXPECT_EQ(ReadFile(File()),
              "[basic]\nCurrentDNS=0\nProxifyCurrentDNS=1\nDNSName=Smart DNS\nOwnPrimary=\nOwnSecondary=\n"
              "DefaultDNSForSmart=3\nDefaultDNSNameForSmart=Google DNS\nProxifyDefaultSmartDNS=1\n"
              "NativeDNSForSmart=13\nNativeDNSNameForSmart=114 DNS(China)\nProxifyNativeSmartDNS=0\n"
              "CurrentForwardZoneTemplateFile=template.china-list.conf\n");

    // A sparse file: missing ids and names stay, missing flags read 1, the
    // own servers are always replaced.
    mgr_->SetCurrentDNS(1, L"4.4.4.4", L"5.5.5.5");
    WriteFile(File(), "[basic]\nCurrentDNS=99\nProxifyCurrentDNS=0\nOwnSecondary=8.8.4.4\n");
    ASSERT_TRUE(mgr_->Load());
    EXPECT_EQ(mgr_->CurrentDNS, 99);
    EXPECT_EQ(mgr_->ProxifyCurrentDNS, 0);
    EXPECT_EQ(mgr_->ProxifyNativeSmartDNS, 1);
    EXPECT_EQ(mgr_->DefaultDNSForSmart, 3);
    EXPECT_EQ(mgr_->DNSName, L"Smart DNS");
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->primary, L"");
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->secondary, L"8.8.4.4");

    // Round trip of every value through a fresh manager.
    mgr_->CurrentDNS = 1;
    mgr_->DNSName = L"mine";
    mgr_->SetCurrentDNS(1, L"10.0.0.53", L"10.0.0.54");
    mgr_->DefaultDNSForSmart = 9;
    mgr_->DefaultDNSNameForSmart = L"Level3 DNS";
    mgr_->ProxifyDefaultSmartDNS = 0;
    mgr_->NativeDNSForSmart = 14;
    mgr_->NativeDNSNameForSmart = L"AliDNS(China)";
    mgr_->ProxifyNativeSmartDNS = 0;
    mgr_->CurrentForwardZoneTemplateFile = L"other.conf";
    mgr_->Save();
    CDNSManager::DestroyInstance();
    SetOwnDNSServers(L"", L"");
    CDNSManager* fresh = CDNSManager::GetInstance();
    fresh->SetDataPath(folder_.wpath().c_str());
    ASSERT_TRUE(fresh->Load());
    EXPECT_EQ(fresh->CurrentDNS, 1);
    EXPECT_EQ(fresh->ProxifyCurrentDNS, 0);
    EXPECT_EQ(fresh->DNSName, L"mine");
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->primary, L"10.0.0.53");
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->secondary, L"10.0.0.54");
    EXPECT_EQ(fresh->DefaultDNSForSmart, 9);
    EXPECT_EQ(fresh->DefaultDNSNameForSmart, L"Level3 DNS");
    EXPECT_EQ(fresh->ProxifyDefaultSmartDNS, 0);
    EXPECT_EQ(fresh->NativeDNSForSmart, 14);
    EXPECT_EQ(fresh->NativeDNSNameForSmart, L"AliDNS(China)");
    EXPECT_EQ(fresh->ProxifyNativeSmartDNS, 0);
    EXPECT_EQ(fresh->CurrentForwardZoneTemplateFile, L"other.conf");
}

}  // namespace
