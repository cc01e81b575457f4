#pragma once
// CTestingBase: the interface the node testers add to a relay client: a
// node test with its TCP and UDP parts, and the report of every step as a
// translated text line with a level through a callback.
//
// The callback runs on the tester's thread; null means silent. Texts are
// looked up with Translate under their English message id. The node summary
// never shows the node's address, port, user name, password or method.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/TextHelpers.h"
#include "node/NodeDescription.h"

class CNodeInfo;

// user data, text, level (1 information, 2 passed, 3 failed).
using TestLogCallback = void (*)(void* user, const std::wstring& text, int level);

enum TestLogLevel { kTestInfo = 1, kTestPassed = 2, kTestFailed = 3 };

class CTestingBase {
public:
    CTestingBase(TestLogCallback callback, void* user, int quiet)
        : m_quiet(quiet), m_user(user), m_callback(callback)
    {
    }
    virtual ~CTestingBase();
    CTestingBase(const CTestingBase&) = delete;
    CTestingBase& operator=(const CTestingBase&) = delete;

    // Any thread, while the tester lives (not from the callback): once it
    // returns nothing more is logged, no further test site is tried, and the socket of the step in
    // progress is shut down so that a blocked send or receive returns.
    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }

    virtual int Test(CNodeInfo* node, int withUdp) = 0;
    virtual int TestTcp() = 0;
    virtual int TestUdp() = 0;
    // One test site fetched through the node; 1 when it answered with HTTP.
    virtual int TestSite(const char* host) = 0;
    // settings: the tester's copy of the node's settings.
    virtual void PrintNodeSummary(CNodeInfo* node, const CNodeDescription& settings);

    // The text as it stands (UTF-8); nothing without a callback or text.
    void Log(const std::string& text, int level);
    // The translation of msgid, formatted with the arguments.
    template <class... A>
    void LogF(int level, const char* msgid, A... args);
    // The translation of msgid without arguments.
    void LogT(int level, const char* msgid);

    static const char kSeparator[];  // 46 slashes

protected:
    // The deployment's test sites in turn; 1 as soon as one passes.
    int TestSites();
    // Reports a step's outcome under the passed or failed msgid; returns result.
    int ReportStep(int result, const char* passedMsgid, const char* failedMsgid);
    int ReportTcp(int result)
    {
        return ReportStep(result, "TCP transmission...Passed!", "TCP transmission...UnPassed!");
    }
    int ReportUdp(int result)
    {
        return ReportStep(result, "UDP relay...Passed!", "UDP relay...Unpassed!");
    }
    // The lines that close every node test.
    void EndTest();
    // Splits a test URL into host, path and port; a URL that does not parse
    // is reported ("Parse url error.") and gives false.
    bool ParseTestUrl(const char* url, std::string& host, std::string& path, uint16_t& port);

    // The tester's current node socket, for Cancel. A duplicate is kept, so
    // Cancel reaches that socket even after the tester closed its own
    // number (which another thread may have reused meanwhile).
    void WatchSocket(int sock);

    int m_quiet;
    void* m_user;
    TestLogCallback m_callback;

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_cancelLock;
    int m_watched = -1;  // guarded by m_cancelLock
};

// Translated message text.
const char* TestText(const char* msgid);

template <class... A>
void CTestingBase::LogF(int level, const char* msgid, A... args)
{
    Log(FormatString(TestText(msgid), args...), level);
}

// The node testers' targets, from the deployment file: the four test
// sites and the four UDP test pairs, in the order they are tried.
struct NodeTestPair {
    std::string name;
    std::string server;
};
std::vector<std::string> NodeTestSites();
std::vector<NodeTestPair> NodeTestPairs();

// "GET <path> HTTP/1.1 ... Host: <host> ..." as the testers send it.
std::string FormatTestRequest(const std::string& path, const std::string& host);
// True when the bytes start with "http/" in any case.
bool StartsWithHttp(const char* data, int length);
