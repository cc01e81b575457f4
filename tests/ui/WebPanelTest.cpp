// The web panel, links and the loading dialog: a fetched page shows as text
// and drops its overlay, an unreachable one loses the overlay at the timer,
// only http and https links open (and a refused one stays unvisited), link
// colours by pixel, and the loading dialog's job and tick.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "UiTestSupport.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/ProxyModeMgr.h"
#include "platform/desktop/MessageBoxSink.h"
#include "tests/support/BoundedWait.h"
#include "ui/DialogAsyncDoing.h"
#include "ui/DialogMyDHtmlPage.h"
#include "ui/PageFailure.h"
#include "ui/PageGuard.h"
#include "ui/controls/HyperLink.h"
#include "ui/skin/SkinResources.h"

namespace {

// The whole test program's address space in the hostile-page child.
constexpr rlim_t kHostilePageAddressSpace = rlim_t(3) << 30;

struct Host {
    const DialogTemplate t = {WS_CAPTION, 300, 160, L"Host", {{L"STATIC", L"link", 100, 5, 5, 60, 10, 0}}};
    CDialog dialog{&t, nullptr};
    Host() { dialog.Create(); }
};

TEST(WebPanel, FetchedPageShowsAndDropsTheOverlay) {
    Host host;
    CDialogMyDHtmlPage page(225, "https://example.test/ad3.html", &host.dialog);
    page.SetFetcher([](const std::string& url, std::string* body) {
        *body =
            "<html><body><p>Welcome</p><script>document.write('ran')</script>"
            "<img src=\"https://tracker.example.test/x.png\"></body></html>";
        return url == "https://example.test/ad3.html";
    });
    page.Create();
    EXPECT_TRUE(page.IsOverlayVisible());
    EXPECT_TRUE(SpinUntil([&] { return page.IsLoaded(); }));
    EXPECT_FALSE(page.IsOverlayVisible());
    EXPECT_NE(page.PageText().find(L"Welcome"), std::wstring::npos);
    EXPECT_EQ(page.PageText().find(L"ran"), std::wstring::npos);  // no script ran
}

TEST(WebPanel, UnreachablePageLosesTheOverlayAtTheTimer) {
    Host host;
    CDialogMyDHtmlPage page(225, "https://unreachable.test/", &host.dialog);
    page.SetFetcher([](const std::string&, std::string*) { return false; });
    page.SetTimerPeriod(50);
    page.Create();
    EXPECT_TRUE(page.IsOverlayVisible());
    EXPECT_TRUE(SpinUntil([&] { return !page.IsOverlayVisible(); }));
    EXPECT_FALSE(page.IsLoaded());
    EXPECT_EQ(CDialogMyDHtmlPage::kTimerPeriodMs, 10000u);
}

// What a failed page says, in the skin's colours, for a real refused
// connection, a fetch that gives no reason and one still running at the
// timer.
TEST(WebPanel, APageThatCannotLoadSaysSoWithItsAddressAndTheReason) {
    LoadDefaultSkin();
    Host host;
    std::atomic<bool> release{false};
    struct Case {
        const char* url;
        std::function<bool(const std::string&, std::string*)> fetcher;  // none: the real transfer
        UINT timerMs;
        const wchar_t* reason;
    } cases[] = {
        // Nothing listens on port 1 of the loopback address.
        {"http://127.0.0.1:1/ad3.html", nullptr, CDialogMyDHtmlPage::kTimerPeriodMs,
         L"Reason: Failed to connect to 127.0.0.1 port 1"},
        {"https://ads.example.test/ad3.html", [](const std::string&, std::string*) { return false; },
         CDialogMyDHtmlPage::kTimerPeriodMs, L"Reason: The connection failed."},
        {"https://slow.example.test/ad3.html",
         [&](const std::string&, std::string*) {
             while (!release) std::this_thread::yield();
             return false;
         },
         200, L"Reason: No answer within 1 second."},
    };
    for (const Case& c : cases) {
        release = false;
        CDialogMyDHtmlPage page(225, c.url, &host.dialog);
        if (c.fetcher) page.SetFetcher(c.fetcher);
        page.SetTimerPeriod(c.timerMs);
        page.Create();
        EXPECT_TRUE(SpinUntil([&] { return page.IsShowingFailure(); })) << c.url;
        EXPECT_FALSE(page.IsOverlayVisible()) << c.url;
        std::wstring text = page.PageText();
        EXPECT_EQ(text.rfind(L"The page could not be loaded.", 0), 0u) << c.url;
        EXPECT_NE(text.find(L"Address: " + Utf8ToWideString(c.url)), std::wstring::npos) << c.url;
        EXPECT_NE(text.find(c.reason), std::wstring::npos) << WideToUtf8String(text);
        // The panel takes the skin's background, the heading its colour.
        QWidget* view = page.View()->viewport();
        QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(Px(shown, shown.width() - 2, shown.height() - 2), Rgb(g_skin().dialog.backgroundColor));
        QTextCharFormat heading = page.View()->document()->begin().begin().fragment().charFormat();
        EXPECT_EQ(heading.foreground().color().rgb() & 0xFFFFFF, Rgb(g_skin().button.activeColor));
        release = true;
    }
    SkinReset();
}

// The address and the reason come from outside: their markup is shown as
// text, their control characters do not break the lines.
TEST(WebPanel, TheFailuresOutsideTextIsShownAsPlainText) {
    Host host;
    const std::string address = "https://ads.example.test/<b>x</b><img src=\"file:///etc/hostname\">&amp;";
    CDialogMyDHtmlPage page(225, address, &host.dialog);
    page.SetFetcher([](const std::string&, std::string* why) {
        *why = "<i>refused</i>\n\x1b[31mforged line\xe2\x80\xae";
        return false;
    });
    page.Create();
    ASSERT_TRUE(SpinUntil([&] { return page.IsShowingFailure(); }));
    std::wstring text = page.PageText();
    EXPECT_NE(text.find(Utf8ToWideString("Address: " + address)), std::wstring::npos)
        << WideToUtf8String(text);
    EXPECT_NE(text.find(L"Reason: <i>refused</i>\uFFFD\uFFFD[31mforged line\uFFFD"), std::wstring::npos)
        << WideToUtf8String(text);
    QString html = page.View()->document()->toHtml();
    EXPECT_FALSE(html.contains("<img")) << html.toStdString();
    EXPECT_FALSE(html.contains("<i>")) << html.toStdString();
    // Three lines: heading, address, reason.
    EXPECT_EQ(page.View()->document()->blockCount(), 3);
    // An overlong address is cut.
    EXPECT_LT(DescribePageFailure(std::string(5000, 'a'), "").address.size(), 400u);
}

TEST(PageFailure, ReasonOfAFetch) {
    struct Case {
        bool transferred;
        long status;
        const char* error;
        const char* reason;
    } cases[] = {
        {false, 0, "Could not resolve host: ads.example.test", "Could not resolve host: ads.example.test"},
        {false, 0, "", ""},
        {true, 404, "", "The server answered with status 404."},
        {true, 200, "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PageFailureReason(c.transferred, c.status, c.error), c.reason) << c.status << c.error;
}

TEST(WebPanel, OnlyHttpAndHttpsLinksOpen) {
    platform::RecordingMessageBoxSink boxes;
    platform::ScopedMessageBoxSink scope(&boxes);
    std::vector<std::string> opened;
    CHyperLink::SetOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    Host host;
    CDialogMyDHtmlPage page(225, "", &host.dialog);
    page.Create();
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {{"https://example.test/a", true},
                 {"http://example.test/b", true},
                 {"javascript:alert(1)", false},
                 {"file:///etc/shadow", false},
                 {"https://example.test/a b", false}};
    for (const Case& c : cases) {
        opened.clear();
        boxes.Clear();
        page.OpenLink(c.url);
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
        ASSERT_EQ(boxes.Boxes().size(), c.opens ? 0u : 1u) << c.url;
        if (!c.opens) {
            EXPECT_EQ(boxes.Boxes()[0].text.rfind(L"Can not open link:", 0), 0u);
        }
    }
    // Links relative to the page's address open as absolute http(s) ones.
    CDialogMyDHtmlPage served(225, "https://example.test/ads/ad3.html", &host.dialog);
    served.SetFetcher([](const std::string&, std::string*) { return false; });
    served.Create();
    struct Relative {
        const char* link;
        const char* opens;
    } relative[] = {{"/help.html", "https://example.test/help.html"},
                    {"more.html?a=1", "https://example.test/ads/more.html?a=1"},
                    {"//other.test/x", "https://other.test/x"},
                    {"javascript:alert(1)", nullptr}};
    for (const Relative& r : relative) {
        opened.clear();
        boxes.Clear();
        served.OpenLink(r.link);
        if (r.opens)
            EXPECT_EQ(opened, std::vector<std::string>{r.opens}) << r.link;
        else
            EXPECT_TRUE(opened.empty()) << r.link;
        EXPECT_EQ(boxes.Boxes().size(), r.opens ? 0u : 1u) << r.link;
    }
    CHyperLink::SetOpener(nullptr);
}

TEST(HyperLink, ColoursFollowHoverAndVisitAndARefusalStaysUnvisited) {
    platform::RecordingMessageBoxSink boxes;
    platform::ScopedMessageBoxSink scope(&boxes);
    bool accept = false;
    CHyperLink::SetOpener([&](const std::string&) { return accept; });
    Host host;
    CHyperLink link;
    link.SetURL(L"https://example.test/");
    host.dialog.SubclassDlgItem(100, &link);
    EXPECT_EQ(link.CurrentTextColour(), RGB(0, 0, 255));
    link.WindowProc(WM_MOUSEMOVE, 0, 0);
    EXPECT_EQ(link.CurrentTextColour(), RGB(255, 0, 0));
    link.WindowProc(WM_MOUSELEAVE, 0, 0);
    link.FollowLink();  // refused
    EXPECT_FALSE(link.IsVisited());
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text.rfind(L"Can not open link:\n\n", 0), 0u);
    accept = true;
    link.FollowLink();
    EXPECT_TRUE(link.IsVisited());
    link.WindowProc(WM_KILLFOCUS, 0, 0);
    EXPECT_EQ(link.CurrentTextColour(), RGB(128, 0, 128));
    // The painted text is purple too: its darkest pixel has red and blue
    // well above green (antialiasing lightens the rest).
    QImage img = link.Grab().convertToFormat(QImage::Format_RGB32);
    QColor darkest(Qt::white);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (QColor(img.pixel(x, y)).lightness() < darkest.lightness()) darkest = QColor(img.pixel(x, y));
    EXPECT_GT(darkest.red() - darkest.green(), 40) << darkest.name().toStdString();
    EXPECT_GT(darkest.blue() - darkest.green(), 40) << darkest.name().toStdString();
    CHyperLink::SetOpener(nullptr);
}

// A main window that counts the loading dialog's "done" messages.
struct LoadDoneCounter : CDialog {
    std::atomic<int>* posted;
    LoadDoneCounter(const DialogTemplate* t, std::atomic<int>* p) : CDialog(t, nullptr), posted(p) {}
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override {
        if (m == WM_LOAD_DONE) ++*posted;
        return CDialog::WindowProc(m, w, l);
    }
};

TEST(LoadingDialog, JobRunsThenTheTickClosesAndThreadFailureClosesToo) {
    Host host;
    {
        CDialogAsyncDoing busy(&host.dialog);
        std::atomic<int> runs{0};
        busy.SetJob([&](uintptr_t data) { return runs += int(data), 7; }, 3);
        EXPECT_EQ(busy.DoModal(), IDOK);
        EXPECT_EQ(runs.load(), 3);
        EXPECT_EQ(busy.JobResult(), 7);
    }
    {
        // Enter, Esc and the close command leave it open; a job thread that
        // cannot start closes it at the next tick.
        CDialogAsyncDoing busy(&host.dialog);
        busy.SimulateThreadFailure();
        QTimer::singleShot(0, [&] {
            busy.WindowProc(WM_KEYDOWN, 0x1B, 0);
            busy.WindowProc(WM_CLOSE, 0, 0);
            EXPECT_TRUE(busy.IsWindowVisible());
        });
        EXPECT_EQ(busy.DoModal(), IDOK);
    }
    {
        // Task flags 2: nothing loaded, nothing posted to the main window.
        std::atomic<int> posted{0};
        LoadDoneCounter main(&host.t, &posted);
        main.Create();
        CDialogLoadDatas idle(&main);
        idle.SetMainWindow(main.m_hWnd);
        idle.SetTaskFlags(2);
        EXPECT_EQ(idle.DoModal(), IDOK);
        CDialogLoadDatas notify(&main);
        notify.SetMainWindow(main.m_hWnd);
        notify.SetTaskFlags(CDialogLoadDatas::kTaskNotify);
        EXPECT_EQ(notify.DoModal(), IDOK);
        EXPECT_TRUE(SpinUntil([&] { return posted.load() == 1; }));
    }
}

// At start-up only each rule file's first line is read; its networks wait
// for the first connect in that mode.
TEST(LoadingDialog, StartupReadsRuleHeadersOnly) {
    Host host;
    std::string dir = MakeTempFolder();
    std::filesystem::create_directory(dir + "/rules");
    std::ofstream(dir + "/rules/r.rules") << "#Ruled,Ruled,1,1,1,x\n10.1.0.0/16\n10.2.0.0/16\n";
    SetAppFolder(Utf8ToWideString(dir));
    CProxyModeMgr::DestroyInstance();
    std::atomic<int> posted{0};
    LoadDoneCounter main(&host.t, &posted);
    main.Create();
    CDialogLoadDatas load(&main);
    load.SetMainWindow(main.m_hWnd);
    EXPECT_EQ(load.DoModal(), IDOK);
    EXPECT_TRUE(SpinUntil([&] { return posted.load() == 1; }));
    const auto& modes = CProxyModeMgr::GetInstance()->GetModeList();
    ASSERT_EQ(modes.size(), 4u);
    EXPECT_EQ(modes[3]->name, L"Ruled");
    EXPECT_EQ(modes[3]->rulesLoaded, 0);
    EXPECT_TRUE(modes[3]->rules.empty());
    EXPECT_EQ(modes[3]->LoadRules(), 2);  // the first connect's read
    CProxyModeMgr::DestroyInstance();
    RemoveTree(dir);
}

}  // namespace

// ---- what a service page may cost -------------------------------------------

namespace {

// The UI thread serves a posted message within a second; the sanitizer
// builds run every instruction several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 kServedWithinMs = 5000;
#else
constexpr qint64 kServedWithinMs = 1000;
#endif

std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The hostile pages: each is shown (rich or plain) without the UI thread
// missing a 20 ms tick for a second.
void LoadHostilePages() {
    Host host;
    struct Case {
        const char* name;
        std::string body;
        bool rich;
        const wchar_t* shows;
    } cases[] = {
        {"500 KB of bold words", Repeat("<b>word</b> ", 45000) + "end", false, L"word word"},
        {"100,000 nested divs", Repeat("<div>", 100000) + "deep", false, L"deep"},
        {"nested tables", Repeat("<table><tr><td>", 40) + "cell", false, L"cell"},
        {"one 200 KB word", std::string(200000, 'x'), false, L"xxxx"},
        {"a giant font", "<p style=\"font-size:5000px\">big</p>", false, L"big"},
        {"a tall picture", "<img width=10 height=900000 src=\"/dev/zero\">tall", false, L"tall"},
        {"an ordinary page", "<h1>Offer</h1><p>Fast <a href=\"/buy\">nodes</a></p>", true, L"Offer"},
    };
    for (const Case& c : cases) {
        CDialogMyDHtmlPage page(225, "https://example.test/ad3.html", &host.dialog);
        std::string body = c.body;
        page.SetFetcher([body](const std::string&, std::string* out) {
            *out = body;
            return true;
        });
        QElapsedTimer clock;
        qint64 last = 0, worst = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            worst = std::max(worst, clock.elapsed() - last);
            last = clock.elapsed();
        });
        clock.start();
        tick.start(20);
        page.Create();
        EXPECT_TRUE(SpinUntil([&] { return page.IsLoaded(); })) << c.name;
        worst = std::max(worst, clock.elapsed() - last);
        tick.stop();
        EXPECT_LT(worst, kServedWithinMs) << c.name;
        EXPECT_EQ(page.IsRichText(), c.rich) << c.name;
        EXPECT_NE(page.PageText().find(c.shows), std::wstring::npos) << c.name;
        EXPECT_LE(page.PageText().size(), PageLimits::kMaxPlainBytes) << c.name;
    }
}

}  // namespace

TEST(PageGuard, ShapeAndPlainText) {
    struct Case {
        std::string html;
        bool rich;
        std::string plain;
    } cases[] = {
        {"<p>One &amp; <b>two</b></p><p>three&#33;</p>", true, "One & two\n\nthree!"},
        {"<script>if (a < b) x()</script><style>p{}</style>Hi <!-- no -->there", true, "Hi there"},
        // Unclosed paragraphs and cells close their siblings: not deep.
        {Repeat("<p>x", 200), true, ""},
        {Repeat("<tr><td>a<td>b", 100), true, ""},
        {Repeat("<span>", 65) + "x", false, "x"},
        {Repeat("<table><tr><td>", 7) + "x", false, "x"},
        {Repeat("<table><tr><td>", 6) + "x", true, "x"},
        {Repeat("<br>", 9000), false, ""},
        {std::string(PageLimits::kMaxWord + 1, 'y'), false,
         std::string(PageLimits::kMaxWord, 'y') + "\n" + "y"},
        {"<a title='>'>q</a>", true, "q"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RichTextAllowed(c.html), c.rich) << c.html.substr(0, 60);
        if (!c.plain.empty()) {
            EXPECT_EQ(PagePlainText(c.html), c.plain) << c.html.substr(0, 60);
        }
    }
    EXPECT_FALSE(RichTextAllowed(Repeat("<b>a</b> ", PageLimits::kMaxRichBytes / 9 + 1)));
    EXPECT_LE(PagePlainText(Repeat("word ", 100000)).size(), PageLimits::kMaxPlainBytes);
}

// Runs the hostile pages in a child of this program under an address-space
// cap, so a page that makes the view grow without bound fails the child
// instead of the machine.
TEST(WebPanel, HostilePagesStayWithinMemoryAndKeepTheUiServed) {
    if (getenv("LARKMOOR_HOSTILE_PAGE_CHILD")) {
        LoadHostilePages();
        return;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        rlimit cap{kHostilePageAddressSpace, kHostilePageAddressSpace};
        setrlimit(RLIMIT_AS, &cap);
#endif
        setenv("LARKMOOR_HOSTILE_PAGE_CHILD", "1", 1);
        execl("/proc/self/exe", "ui_tests",
              "--gtest_filter=WebPanel.HostilePagesStayWithinMemoryAndKeepTheUiServed",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_TRUE(bounded::ChildEnded(child, &status, std::chrono::seconds(300)))
        << bounded::RanOut("the hostile pages' run", std::chrono::seconds(300));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
