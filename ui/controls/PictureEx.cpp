/*
 * Shows a GIF, animated or not, or any other image the decoder reads, by composing it into
 * composed_ and painting that. Each Load call runs Unload first, which stops the animation. It
 * then parses into frames_ or single_ and calls ShowLoaded, which sizes window and surface and can
 * start drawing. For an animation ThreadMain draws frames into composed_ under imageMutex_, posts
 * kFrameReady so the UI thread repaints, and waits on stopEvent_. The thread reads frames_ without
 * a lock, so frames_ changes only after StopAnimation.
 */
#include "ui/controls/PictureEx.h"

#include <QPainter>
#include <chrono>
#include <utility>

#include "ui/controls/GifFrames.h"
#include "ui/platform/Resources.h"
#include "ui/platform/SysColors.h"

namespace {

// Asks the window to repaint from the UI thread.
constexpr UINT kFrameReady = WM_APP + 0x125;

}  // namespace

CPictureEx::~CPictureEx() { StopAnimation(); }

uint32_t CPictureEx::FrameWaitMs(uint32_t delay) {
    // Delay is in hundredths of a second, so 7 gives 70 ms; no control extension (all ones) or a
    // delay under 5 gives 50 ms.
    if (delay == 0xFFFFFFFF || delay < 5) return 50;
    return 10 * delay;
}

int CPictureEx::LoadFromResource(const char*, int id, bool draw) {
    const ResourceBlob* r = FindResource(ResourceKind::Gif, id);
    if (!r) return 0;
    return LoadFromMemory(r->data, r->size, draw);
}

int CPictureEx::LoadFromMemory(const uint8_t* data, size_t size, bool draw) {
    Unload();
    GifScreen screen;
    if (ReadGifScreen(data, size, &screen)) {
        width_ = screen.width;
        height_ = screen.height;
        // Without a usable global table entry the background stays the white Unload set.
        if (screen.hasBackground)
            background_ = RGB(screen.backgroundRgb[0], screen.backgroundRgb[1], screen.backgroundRgb[2]);
        int count = CountGifFrames(data, size, screen);
        if (count == 0) return 0;
        // A single frame goes to the decoder whole; several are split into one-frame GIFs and
        // decoded one by one.
        if (count == 1) {
            single_ = QImage::fromData(data, int(size), "GIF");
            if (single_.isNull()) return 0;
        } else {
            for (GifFrame& f : ExtractGifFrames(data, size, screen)) {
                QImage img = QImage::fromData(f.gif.data(), int(f.gif.size()), "GIF");
                if (img.isNull()) continue;  // a frame the decoder refuses is left out
                frames_.push_back({img, f.left, f.top, f.width, f.height, f.delay, f.disposal});
            }
            if (frames_.empty()) return 0;
        }
        return ShowLoaded(draw);
    }
    return LoadStill(QImage::fromData(data, int(size)), draw);
}

int CPictureEx::LoadFromBitmapResource(int id, bool draw) {
    Unload();
    return LoadStill(LoadBitmapResource(id), draw);
}

int CPictureEx::LoadStill(QImage image, bool draw) {
    single_ = std::move(image);
    if (single_.isNull()) return 0;
    // At the program's 96 DPI the picture's own size in pixels.
    width_ = single_.width();
    height_ = single_.height();
    return ShowLoaded(draw);
}

int CPictureEx::ShowLoaded(bool draw) {
    if (!PrepareSurface()) {
        Unload();
        return 0;
    }
    return draw ? StartDrawing() : 1;
}

bool CPictureEx::PrepareSurface() {
    if (width_ <= 0 || height_ <= 0) return false;
    // An explicit paint rect keeps the window's size; otherwise the window takes the picture's.
    if (!hasPaintRect_) SetWindowPos(0, 0, width_, height_, SWP_NOMOVE);
    std::lock_guard<std::mutex> lock(imageMutex_);
    composed_ = QImage(width_, height_, QImage::Format_RGB32);
    composed_.fill(ToQColor(GetSysColor(COLOR_MENU)));
    initialised_ = true;
    return true;
}

int CPictureEx::StartDrawing() {
    if (!initialised_) return 0;
    if (IsAnimated()) {
        if (thread_.joinable()) return 0;
        {
            std::lock_guard<std::mutex> lock(stopMutex_);
            // Clearing the stop flag before launch makes the thread's first wait run its full
            // delay instead of returning at once.
            stopSignalled_ = false;
        }
        exit_ = false;
        playing_ = true;
        thread_ = std::thread(&CPictureEx::ThreadMain, this, m_hWnd);
        return 0;
    }
    if (single_.isNull()) return 0;
    {
        std::lock_guard<std::mutex> lock(imageMutex_);
        QPainter p(&composed_);
        p.drawImage(QRect(0, 0, width_, height_), single_);
    }
    Invalidate(FALSE);
    return 1;
}

void CPictureEx::RenderFrame(size_t index) {
    const Frame& f = frames_[index];
    std::lock_guard<std::mutex> lock(imageMutex_);
    QPainter p(&composed_);
    // Only the frame's rectangle changes, read from the same position in the frame's picture, so
    // earlier frames stay visible around it.
    p.drawImage(QRect(f.left, f.top, f.width, f.height), f.picture, QRect(f.left, f.top, f.width, f.height));
}

void CPictureEx::ThreadMain(HWND window) {
    auto fill = [&](const QRect& r) {
        std::lock_guard<std::mutex> lock(imageMutex_);
        QPainter p(&composed_);
        p.fillRect(r, ToQColor(background_));
    };
    {
        // current_ survives a stop, so on restart the frame it stopped at first has its disposal
        // applied: 2 clears its rectangle to the background, 3 puts back the saved area.
        const Frame& f = frames_[current_];
        if (f.disposal == 2) fill(QRect(f.left, f.top, f.width, f.height));
        if (f.disposal == 3) {
            std::lock_guard<std::mutex> lock(imageMutex_);
            if (!saved_.isNull()) {
                QPainter p(&composed_);
                p.drawImage(QPoint(f.left, f.top), saved_);
            }
        }
    }
    while (!exit_) {
        const Frame& f = frames_[current_];
        QRect area(f.left, f.top, f.width, f.height);
        if (f.disposal == 3) {
            std::lock_guard<std::mutex> lock(imageMutex_);
            // Disposal 3 saves the area under the frame before drawing, to restore it after the
            // delay.
            saved_ = composed_.copy(area);
        }
        RenderFrame(current_);
        ::PostMessage(window, kFrameReady, 0, 0);
        // exit_ is checked after posting and after the wait, so a stop never draws another frame.
        if (exit_) break;
        {
            std::unique_lock<std::mutex> lock(stopMutex_);
            stopEvent_.wait_for(lock, std::chrono::milliseconds(FrameWaitMs(f.delay)),
                                [&] { return stopSignalled_; });
        }
        if (exit_) break;
        if (f.disposal == 3) {
            std::lock_guard<std::mutex> lock(imageMutex_);
            if (!saved_.isNull()) {
                QPainter p(&composed_);
                p.drawImage(area.topLeft(), saved_);
            }
            saved_ = QImage();
        }
        // After the last frame the whole surface is cleared to the background before frame 0 is
        // drawn again.
        if (++current_ >= frames_.size()) {
            current_ = 0;
            fill(QRect(0, 0, width_, height_));
        }
    }
    playing_ = false;
}

void CPictureEx::StopAnimation() {
    playing_ = false;
    // Signalling under stopMutex_ and notifying wakes a thread waiting on a long delay at once.
    exit_ = true;
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopSignalled_ = true;
    }
    stopEvent_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopSignalled_ = false;
}

void CPictureEx::Unload() {
    StopAnimation();
    single_ = QImage();
    frames_.clear();
    {
        std::lock_guard<std::mutex> lock(imageMutex_);
        composed_ = QImage();
        saved_ = QImage();
    }
    hasPaintRect_ = false;
    paintRect_ = CRect();
    width_ = height_ = 0;
    current_ = 0;
    initialised_ = false;
    background_ = 0xFFFFFF;
}

void CPictureEx::SetBackgroundColor(COLORREF color) {
    // Ignored before a picture is loaded; otherwise the whole surface is refilled, wiping what was
    // drawn.
    if (!initialised_) return;
    background_ = color;
    std::lock_guard<std::mutex> lock(imageMutex_);
    composed_.fill(ToQColor(color));
}

void CPictureEx::SetPaintRect(const CRect& r) {
    hasPaintRect_ = true;
    paintRect_ = r;
}

QImage CPictureEx::ComposedImage() {
    std::lock_guard<std::mutex> lock(imageMutex_);
    // A deep copy taken under the lock, usable while the thread keeps drawing.
    return composed_.copy();
}

bool CPictureEx::OnPaint(CDC& dc) {
    // Holding the lock keeps the thread from drawing into composed_ mid-blit.
    std::lock_guard<std::mutex> lock(imageMutex_);
    if (composed_.isNull()) return true;
    if (hasPaintRect_ && paintRect_.Width() > 0)
        dc.StretchBlt(CRect(0, 0, paintRect_.Width(), paintRect_.Height()), composed_, 0, 0, width_, height_);
    else
        dc.BitBlt(0, 0, composed_, 0, 0, width_, height_);
    return true;
}

LRESULT CPictureEx::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kFrameReady:
            Invalidate(FALSE);
            return 0;
        case WM_ERASEBKGND:
            return TRUE;
        case WM_DESTROY:
            // The thread posts to this window, so it is stopped before the window goes away.
            StopAnimation();
            return CStatic::WindowProc(message, wParam, lParam);
        default:
            return CStatic::WindowProc(message, wParam, lParam);
    }
}
