// CDialogMyDHtmlPage: a child window that shows one web page inside the
// main window. No browser engine runs in this root process: a worker thread
// fetches the page (HTTP client, TLS verified, 10 s, at most 1 MiB) and the
// window shows it read-only as rich text, without scripts and without
// remote images. The page runs in a root process, so what it may cost is
// bounded (ui/PageGuard.h): the fetch thread checks its size and shape and
// lays it out once off screen; a page outside the bounds, or one whose rich
// text is not ready 2 s after the body came in, is shown as plain text. While it loads, the
// CDialogLoadingPage overlay (animated picture and a text) covers it; the overlay goes when the page is in or
// at timer 11034 (10 s), whichever comes first. A page that cannot be
// fetched (offline, refused, timed out, an error status), or is not in by
// that timer, leaves the panel saying so with its address and the reason
// (ui/PageFailure.h), as a browser's error page would.
//
// Links of the page open in the desktop user's browser (OpenUrl: http and
// https only, as the desktop user); any other address is refused with
// "Can not open link:". The page window owns its overlay, its text view
// and its fetch thread, which it stops (aborting the transfer) and joins
// before it goes. UI thread, except the fetch.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QPalette>

#include "foundation/HTTPClient.h"
#include "ui/PageGuard.h"
#include "ui/controls/PictureEx.h"
#include "ui/controls/XColorStatic.h"
#include "ui/platform/Dialog.h"

class QTextBrowser;

class CDialogLoadingPage : public CDialog {
public:
    CDialogLoadingPage(int pictureId, CWnd* parent, const std::wstring& text);
    ~CDialogLoadingPage() override;
    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnEraseBkgnd(CDC& dc) override;
    void Layout();

private:
    int pictureId_;
    std::wstring text_;
    CPictureEx picture_;
    CXColorStatic textControl_;
};

class CDialogMyDHtmlPage : public CDialog {
public:
    static constexpr UINT kTimerId = 11034;
    static constexpr UINT kTimerPeriodMs = 10000;
    static constexpr UINT kRenderTimerId = 11035;
    static constexpr long kFetchSeconds = 10;
    static constexpr size_t kMaxPageBytes = 1024 * 1024;

    CDialogMyDHtmlPage(int pictureId, const std::string& url, CWnd* parent,
                       const std::wstring& loadingText = L"Page is loading, please wait...");
    ~CDialogMyDHtmlPage() override;

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(UINT id) override;
    void OnOK() override {}
    void OnCancel() override {}
    void SetLoadingText(const std::wstring& text) { loadingText_ = text; }

    // What a click on a page link does.
    void OpenLink(const std::string& address);
    // The new-window request of a page (no second window: the browser).
    void OnNewWindow(const std::string& address) { OpenLink(address); }

    bool IsOverlayVisible() const;
    bool IsLoaded() const { return loaded_; }
    // The page area says that the page could not be loaded.
    bool IsShowingFailure() const { return failed_; }
    std::wstring PageText() const;
    QTextBrowser* View() const { return view_; }
    // Tests: the fetch (url -> body; false on failure, the body then
    // saying why, or empty) and the timer's period.
    void SetFetcher(std::function<bool(const std::string&, std::string*)> fetcher) {
        fetcher_ = std::move(fetcher);
    }
    void SetTimerPeriod(UINT ms) { timerPeriod_ = ms; }
    void SetRenderLimit(UINT ms) { renderLimitMs_ = ms; }
    bool IsRichText() const { return loaded_ && !rich_.empty(); }

private:
    void StopFetch();
    void OnPageFetched(bool ok);
    void ShowPage();
    void ShowFailure(const std::string& reason);

    int pictureId_;
    std::string url_;
    std::wstring loadingText_;
    std::unique_ptr<CDialogLoadingPage> overlay_;
    QTextBrowser* view_ = nullptr;
    std::thread fetch_;
    CHTTPClient http_;
    // Written by the fetch thread before it posts kPagePlainReady (plain_)
    // and kPageFetched (rich_: empty when the page is shown as plain text).
    std::string plain_;
    std::string rich_;
    std::string failure_;  // why the fetch failed; written like plain_
    std::atomic<bool> fetchDone_{false};
    bool loaded_ = false;
    bool failed_ = false;
    QPalette pagePalette_;
    UINT timer_ = 0;
    UINT timerPeriod_ = kTimerPeriodMs;
    UINT renderLimitMs_ = PageLimits::kRenderLimitMs;
    std::function<bool(const std::string&, std::string*)> fetcher_;
};
