/*
 * Builds a read-only text view with a loading overlay raised over it, then starts one fetch thread
 * that calls either the test fetcher or the HTTP client and posts kPagePlainReady and then
 * kPageFetched back to the window handle. kPagePlainReady starts the render timer. OnPageFetched
 * joins the thread and shows the rich text, the plain text or the failure. The render timer and
 * the overall timer can each show something before that; loaded_ and failed_ decide what a later
 * event may still replace. The destructor aborts and joins the fetch before the overlay and the
 * window go, because the thread writes this window's members.
 */
#include "ui/DialogMyDHtmlPage.h"

#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>

#include "foundation/OpenUrl.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "platform/desktop/MessageBoxSink.h"
#include "ui/PageFailure.h"
#include "ui/PageGuard.h"
#include "ui/controls/HyperLink.h"

namespace {

// kPageFetched carries 1 in wParam for a good fetch and 0 for a failed one. kPagePlainReady
// carries nothing, because plain_ is already written when it arrives.
constexpr UINT kPageFetched = WM_APP + 0x140;
constexpr UINT kPagePlainReady = WM_APP + 0x141;
// Ids of the overlay's picture and its centred text line; Layout stacks the text under the
// picture.
constexpr int kOverlayPicture = 1001;
constexpr int kOverlayText = 1002;

// The page template has no controls of its own: the view and the overlay are made in OnInitDialog.
const DialogTemplate kPageTemplate = {0, 200, 100, L"", {}};
const DialogTemplate kOverlayTemplate = {
    0,
    200,
    100,
    L"",
    {{L"STATIC", L"", kOverlayPicture, 0, 0, 43, 40, 0},
     {L"STATIC", L"", kOverlayText, 0, 0, 133, 12, SS_CENTER}},
};

// A document that never fetches anything itself: remote pictures and
// style sheets stay out, and no script runs in a rich-text view anyway.
class CLocalOnlyBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    // An empty variant for every resource means that images and style sheets named by the page are
    // never loaded, from the network or from disk.
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

}  // namespace

CDialogLoadingPage::CDialogLoadingPage(int pictureId, CWnd* parent, const std::wstring& text)
    : CDialog(&kOverlayTemplate, parent), pictureId_(pictureId), text_(text) {}

CDialogLoadingPage::~CDialogLoadingPage() { picture_.StopAnimation(); }

// The picture is animated and given its own size only when the GIF resource loads; the text is
// filled only if its control could be subclassed.
BOOL CDialogLoadingPage::OnInitDialog() {
    SubclassDlgItem(kOverlayPicture, &picture_);
    if (SubclassDlgItem(kOverlayText, &textControl_)) {
        textControl_.SetBackgroundColor(RGB(255, 255, 255), false);
        textControl_.SetWindowText(text_);
    }
    picture_.SetBackgroundColor(RGB(255, 255, 255));
    if (picture_.LoadFromResource("GIF", pictureId_, false)) {
        picture_.StartDrawing();
        picture_.MoveWindow(0, 0, picture_.PictureWidth(), picture_.PictureHeight());
    }
    Layout();
    return TRUE;
}

// Centres the picture and the text as one block with 5 pixels between them. For example, with a
// client height of 300, a picture height of 40 and a text height of 12, top = (300-40-12-5)/2 =
// 121, so the picture starts at 121 and the text at 121+40+5 = 166. It does nothing while either
// widget is missing.
void CDialogLoadingPage::Layout() {
    CWnd* text = GetDlgItem(kOverlayText);
    QWidget* pw = picture_.GetWidget();
    if (!text || !pw || !text->GetWidget()) return;
    CRect client;
    GetClientRect(&client);
    int ph = pw->height(), th = text->GetWidget()->height();
    int top = (client.Height() - ph - th - 5) / 2;
    picture_.MoveWindow((client.Width() - pw->width()) / 2, top, pw->width(), ph);
    int tw = text->GetWidget()->width();
    text->MoveWindow((client.Width() - tw) / 2, top + ph + 5, tw, th);
}

bool CDialogLoadingPage::OnEraseBkgnd(CDC& dc) {
    CRect r;
    GetClientRect(&r);
    dc.FillSolidRect(r, RGB(255, 255, 255));
    return true;
}

LRESULT CDialogLoadingPage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The layout is redone on every move or resize before the base class handles the message.
    if (message == WM_WINDOWPOSCHANGED) Layout();
    if (message == WM_DESTROY) picture_.StopAnimation();
    return CDialog::WindowProc(message, wParam, lParam);
}

CDialogMyDHtmlPage::CDialogMyDHtmlPage(int pictureId, const std::string& url, CWnd* parent,
                                       const std::wstring& loadingText)
    : CDialog(&kPageTemplate, parent), pictureId_(pictureId), url_(url), loadingText_(loadingText) {}

// The fetch goes first: its thread writes http_, plain_, rich_ and failure_, so it must have ended
// before the members and the window are torn down.
CDialogMyDHtmlPage::~CDialogMyDHtmlPage() {
    StopFetch();
    overlay_.reset();
    DestroyWindow();
}

// Abort makes a running Get return early, so the join does not wait out the 10 s timeout. Nothing
// is done when no fetch was started (empty url) or when OnPageFetched has already joined it.
void CDialogMyDHtmlPage::StopFetch() {
    if (!fetch_.joinable()) return;
    http_.Abort();
    fetch_.join();
}

BOOL CDialogMyDHtmlPage::OnInitDialog() {
    QWidget* client = GetClientWidget();
    // The page is a child of its parent window, not a window of its own.
    if (ParentWindow() && GetWidget()) GetWidget()->setParent(ClientWidgetOf(ParentWindow()), Qt::Widget);
    view_ = new CLocalOnlyBrowser(client);
    view_->setReadOnly(true);
    view_->setOpenLinks(false);
    view_->setOpenExternalLinks(false);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setGeometry(client->rect());
    // The view's own palette is kept so that the palette change made by ShowFailure can be undone
    // when a page is shown later.
    pagePalette_ = view_->palette();
    view_->show();
    // setOpenLinks(false) keeps the view from following links itself, so every click goes through
    // OpenLink.
    QObject::connect(view_, &QTextBrowser::anchorClicked, view_,
                     [this](const QUrl& link) { OpenLink(link.toString().toStdString()); });

    // The overlay is made a plain child of the client widget, covers it fully and is raised above
    // the view.
    overlay_ = std::make_unique<CDialogLoadingPage>(pictureId_, this, loadingText_);
    overlay_->Create();
    if (QWidget* o = overlay_->GetWidget()) {
        o->setParent(client, Qt::Widget);
        o->setGeometry(client->rect());
        o->show();
        o->raise();
    }
    // With no url, no thread starts. The overlay stays until the kTimerId tick hides it, and no
    // failure is shown because url_ is empty.
    if (!url_.empty()) {
        HWND self = m_hWnd;
        std::string url = url_;
        int width = client->width();
        // The window handle is captured so that the posts address the window by its handle. The
        // width is read now, on the UI thread, for the layout check.
        fetch_ = std::thread([this, self, url, width] {
            std::string body;
            bool ok;
            if (fetcher_) {
                ok = fetcher_(url, &body);
                // A fetcher that fails leaves its reason in the body, which may be empty.
                if (!ok) failure_ = body;
            } else {
                http_.SetOption(CURLOPT_TIMEOUT, kFetchSeconds);
                http_.SetMaxBodySize(kMaxPageBytes);
                bool transferred = http_.Get(url);
                // The status is 0 when the transfer itself failed, and only 200 counts as success.
                // For example, a transferred 404 gives a reason built from (true, 404, error
                // text).
                long status = transferred ? http_.GetResponseCode() : 0;
                ok = transferred && status == 200;
                if (ok)
                    body = http_.GetResponseBody();
                else
                    failure_ = PageFailureReason(transferred, status, http_.GetErrorText());
            }
            if (ok) {
                // The plain text first: the view falls back to it when the
                // rich text is refused or not ready in time.
                plain_ = PagePlainText(body);
                ::PostMessage(self, kPagePlainReady, 0, 0);
                // rich_ stays empty when the page is refused or its layout is too costly, which
                // makes OnPageFetched fall back to plain_.
                if (RichTextAllowed(body) && LayoutWithinLimits(body, width)) rich_ = std::move(body);
            }
            fetchDone_ = true;
            ::PostMessage(self, kPageFetched, ok ? 1 : 0, 0);
        });
    }
    // The overall timer runs whether or not a fetch was started.
    timer_ = SetTimer(kTimerId, timerPeriod_);
    return TRUE;
}

// The thread has reached its last post, so this join waits only for it to return.
void CDialogMyDHtmlPage::OnPageFetched(bool ok) {
    if (fetch_.joinable()) fetch_.join();
    // loaded_ is already true when the render timer has shown the plain text; an earlier timeout
    // failure does not set it, so the page replaces that failure.
    if (loaded_) return;  // the plain text is shown already
    if (!ok) {
        ShowFailure(failure_);
        return;
    }
    // The render timer is stopped so that it does not replace the rich text with the plain text
    // afterwards.
    KillTimer(kRenderTimerId);
    view_->setPalette(pagePalette_);
    if (!rich_.empty())
        view_->setHtml(QString::fromUtf8(rich_.data(), int(rich_.size())));
    else
        view_->setPlainText(QString::fromUtf8(plain_.data(), int(plain_.size())));
    ShowPage();
}

// failed_ is cleared so that a page arriving after the timeout's failure text reports as loaded
// and not as failed.
void CDialogMyDHtmlPage::ShowPage() {
    loaded_ = true;
    failed_ = false;
    if (overlay_) overlay_->ShowWindow(SW_HIDE);
}

// Only the Base colour of a copy of the saved palette changes; every path that shows a page puts
// pagePalette_ back.
void CDialogMyDHtmlPage::ShowFailure(const std::string& reason) {
    failed_ = true;
    PageFailureColours colours = SkinPageFailureColours();
    QPalette p = pagePalette_;
    p.setColor(QPalette::Base, QColor(GetRValue(colours.background), GetGValue(colours.background),
                                      GetBValue(colours.background)));
    view_->setPalette(p);
    WritePageFailure(view_->document(), DescribePageFailure(url_, reason), colours);
    if (overlay_) overlay_->ShowWindow(SW_HIDE);
}

void CDialogMyDHtmlPage::OnTimer(UINT id) {
    if (id == kRenderTimerId) {
        // The rich text took too long: the plain text (the fetch thread
        // wrote it before it posted kPagePlainReady).
        KillTimer(kRenderTimerId);
        if (!loaded_) {
            view_->setPalette(pagePalette_);
            view_->setPlainText(QString::fromUtf8(plain_.data(), int(plain_.size())));
            ShowPage();
        }
        return;
    }
    if (id != kTimerId) return;
    // Still nothing to show: say so rather than leave the panel empty. A
    // page that comes in later still replaces it.
    if (!loaded_ && !failed_ && !url_.empty()) ShowFailure(PageTimeoutReason((timerPeriod_ + 999) / 1000));
    // The overlay is hidden on this tick in every case, including a window with no url.
    if (overlay_) overlay_->ShowWindow(SW_HIDE);
    KillTimer(kTimerId);
    timer_ = 0;
}

LRESULT CDialogMyDHtmlPage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kPageFetched:
            OnPageFetched(wParam != 0);
            return 0;
        case kPagePlainReady:
            // The render limit is counted from the arrival of the body, and it starts only while
            // nothing has been shown yet.
            if (!loaded_) SetTimer(kRenderTimerId, renderLimitMs_);
            return 0;
        case WM_WINDOWPOSCHANGED:
            if (QWidget* c = GetClientWidget()) {
                // A child page has no frame: its client area is all of it.
                if (GetWidget()) c->setGeometry(GetWidget()->rect());
                // The view and the overlay are both kept at the full client rectangle.
                if (view_) view_->setGeometry(c->rect());
                if (overlay_ && overlay_->GetWidget()) overlay_->GetWidget()->setGeometry(c->rect());
            }
            return CDialog::WindowProc(message, wParam, lParam);
        case WM_DESTROY:
            // timer_ is nonzero only while the overall timer has not yet fired, so it is killed
            // only then; the render timer is killed in every case.
            if (timer_) KillTimer(kTimerId);
            timer_ = 0;
            KillTimer(kRenderTimerId);
            return CDialog::WindowProc(message, wParam, lParam);
        default:
            return CDialog::WindowProc(message, wParam, lParam);
    }
}

// A relative link is resolved against the page's own address and then fully encoded; without a
// page address the link is used as it stands.
void CDialogMyDHtmlPage::OpenLink(const std::string& link) {
    // A page names its own pages relative to its address ("/help.html").
    std::string address = link;
    if (!url_.empty()) {
        QUrl base(QString::fromStdString(url_));
        address =
            base.resolved(QUrl(QString::fromStdString(link))).toString(QUrl::FullyEncoded).toStdString();
    }
    // The warning box appears both when the address is not openable and when the browser could not
    // be started for it.
    if (!IsOpenableUrl(address) || !CHyperLink::GotoURL(Utf8ToWideString(address))) {
        std::string text = "Can not open link:\n\n" + address;
        ShowMessageBox(text.c_str(), platform::MB_OK | platform::MB_ICONWARNING);
    }
}

bool CDialogMyDHtmlPage::IsOverlayVisible() const { return overlay_ && overlay_->IsWindowVisible(); }

std::wstring CDialogMyDHtmlPage::PageText() const {
    return view_ ? view_->toPlainText().toStdWString() : std::wstring();
}
