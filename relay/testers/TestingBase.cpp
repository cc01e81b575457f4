/*
 * Implements the parts all testers share: cancellation that shuts down a watched duplicate of the
 * current node socket, logging that goes silent once cancelled, the test-site loop, the node
 * summary with its address and credentials replaced by placeholders, and the targets read from the
 * deployment. m_cancelLock orders Cancel, WatchSocket and Log against each other.
 */
#include "relay/testers/TestingBase.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "foundation/Translate.h"
#include "node/NodeInfo.h"
#include "node/ProxyTypes.h"

const char CTestingBase::kSeparator[] = "//////////////////////////////////////////////";
// The size counts the terminating zero: 46 slashes plus one.
static_assert(sizeof(CTestingBase::kSeparator) == 47, "46 slashes");

const char* TestText(const char* msgid) { return Translate(msgid); }

CTestingBase::~CTestingBase()
{
    // Only the duplicate is closed here; the tester's own socket is not.
    if (m_watched != -1) close(m_watched);
}

void CTestingBase::Cancel()
{
    std::lock_guard<std::mutex> hold(m_cancelLock);
    m_cancelled.store(true);
    // shutdown acts on the socket that both descriptors share, so a send or receive blocked on the
    // tester's own descriptor returns.
    if (m_watched != -1) shutdown(m_watched, SHUT_RDWR);
}

void CTestingBase::WatchSocket(int sock)
{
    std::lock_guard<std::mutex> hold(m_cancelLock);
    if (m_watched != -1) close(m_watched);
    // A negative socket, or a failed duplicate, leaves nothing watched.
    m_watched = sock < 0 ? -1 : fcntl(sock, F_DUPFD_CLOEXEC, 0);
    // A step that starts after Cancel is shut down at once, so it cannot block.
    if (m_watched != -1 && m_cancelled.load()) shutdown(m_watched, SHUT_RDWR);
}

void CTestingBase::Log(const std::string& text, int level)
{
    if (!m_callback || text.empty()) return;
    std::wstring line = Utf8ToWideString(std::string_view(text));
    // Held while the line goes out, so no line follows a finished Cancel.
    std::lock_guard<std::mutex> hold(m_cancelLock);
    if (m_cancelled.load()) return;
    m_callback(m_user, line, level);
}

void CTestingBase::LogT(int level, const char* msgid) { Log(TestText(msgid), level); }

int CTestingBase::TestSites()
{
    for (const std::string& site : NodeTestSites()) {
        // Cancellation is checked before each site, so a cancelled run gives 0 without trying the
        // remaining sites.
        if (m_cancelled.load()) return 0;
        if (TestSite(site.c_str())) return 1;
    }
    return 0;
}

int CTestingBase::ReportStep(int result, const char* passedMsgid, const char* failedMsgid)
{
    if (result)
        LogT(kTestPassed, passedMsgid);
    else
        LogT(kTestFailed, failedMsgid);
    return result;
}

void CTestingBase::EndTest()
{
    LogT(kTestInfo, "Testing is done!");
    Log(kSeparator, kTestInfo);
}

bool CTestingBase::ParseTestUrl(const char* url, std::string& host, std::string& path,
                                uint16_t& port)
{
    int service = 0;
    if (CrackUrl(url, host, path, port, service)) return true;
    LogT(kTestFailed, "Parse url error.");
    return false;
}

void CTestingBase::PrintNodeSummary(CNodeInfo* node, const CNodeDescription& settings)
{
    if (!node) return;
    std::string where;
    {
        auto hold = node->LockSettings();
        // The host info is read under the node's settings lock and shown only when its first part
        // is non-empty.
        if (!node->hostInfo1.empty()) where = " " + node->hostInfo1 + " " + node->hostInfo2;
    }
    LogF(kTestInfo, "Server IP: %s%s", "***", where.c_str());
    LogF(kTestInfo, "Server Port: %d", 0);
    if (settings.type != kNodeShadowsocks) {
        // The type line goes out untranslated.
        Log(FormatString("Type: %s", WideToUtf8String(GetProxyTypeNameW(settings.type)).c_str()),
            kTestInfo);
        LogF(kTestInfo, "Username: %s", "***");
    }
    LogF(kTestInfo, "Password: %s", "***");
    if (settings.type == kNodeShadowsocks)
        LogF(kTestInfo, "Encryption: %s / %s / %s", "***", "***", "***");
}

std::vector<std::string> NodeTestSites()
{
    std::vector<std::string> sites;
    // With entries 1 and 2 set and entry 3 empty, only two sites are tried, even if entry 4 is
    // set.
    for (int i = 1; i <= 4; ++i) {
        std::string site =
            CDeployment::GetInstance().Get(("node_test_site_" + std::to_string(i)).c_str());
        if (site.empty()) break;  // an empty entry ends the list
        sites.push_back(site);
    }
    return sites;
}

std::vector<NodeTestPair> NodeTestPairs()
{
    std::vector<NodeTestPair> pairs;
    for (int i = 1; i <= 4; ++i) {
        std::string n = std::to_string(i);
        // Unlike the sites, all four pairs are always returned, empty entries included.
        pairs.push_back({CDeployment::GetInstance().Get(("node_test_udp_name_" + n).c_str()),
                         CDeployment::GetInstance().Get(("node_test_udp_server_" + n).c_str())});
    }
    return pairs;
}

std::string FormatTestRequest(const std::string& path, const std::string& host)
{
    // A bare host has no path; an empty target is not a request line.
    const std::string target = path.empty() ? "/" : path;
    return FormatString(
        "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\nAccept: "
        "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\nUser-Agent: "
        "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/43.0.2357.130 Safari/537.36\r\nAccept-Encoding: gzip, deflate, sdch\r\n"
        "Accept-Language: en-US,en;q=0.8\r\n\r\n",
        target.c_str(), host.c_str());
}

bool StartsWithHttp(const char* data, int length)
{
    // Data shorter than five bytes is never read and gives false.
    return length >= 5 && strncasecmp(data, "http/", 5) == 0;
}
