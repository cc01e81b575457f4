// CPictureEx: a static control showing a still picture (bitmap resource or
// any format Qt reads) or playing an animated GIF on a thread of its own.
//
// An animation is split into one GIF per frame (GifFrames.h), each decoded
// by Qt, and composed into the control's memory image following the
// frames' delays and disposal methods; the UI thread paints from that
// image. Each picture has its own stop event, and the composed image is
// locked while the animation thread or the UI thread touches it. The
// thread only composes and posts a repaint request to the window; it never
// touches the widget, and StopAnimation joins it.
#pragma once

#include <QImage>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/platform/Controls.h"

class CPictureEx : public CStatic {
public:
    CPictureEx() = default;
    ~CPictureEx() override;

    // Resource type "GIF" (or any type: the kind is taken from the data).
    int LoadFromResource(const char* type, int id, bool draw);
    int LoadFromMemory(const uint8_t* data, size_t size, bool draw);
    int LoadFromBitmapResource(int id, bool draw);
    int StartDrawing();
    void StopAnimation();
    void Unload();
    void SetBackgroundColor(COLORREF color);
    void SetPaintRect(const CRect& r);

    bool OnPaint(CDC& dc) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // State for tests and the windows that show it.
    bool IsAnimated() const { return frames_.size() > 1; }
    bool IsPlaying() const { return playing_.load(); }
    size_t FrameCount() const { return frames_.size(); }
    int PictureWidth() const { return width_; }
    int PictureHeight() const { return height_; }
    QImage ComposedImage();
    // Wait of a frame in milliseconds (hundredths below 5 play at 50 ms; a
    // frame without a control extension waits 50 ms as well).
    static uint32_t FrameWaitMs(uint32_t delay);

private:
    struct Frame {
        QImage picture;
        int left, top, width, height;
        uint32_t delay;
        int disposal;
    };
    // A still picture (null when it failed to load) becomes the one shown.
    int LoadStill(QImage image, bool draw);
    // After the picture is in hand: the surface, then drawing if asked.
    int ShowLoaded(bool draw);
    bool PrepareSurface();
    // The window the thread asks to repaint: taken when it starts, so the
    // thread never reads the object's handle.
    void ThreadMain(HWND window);
    void OnWindowGone() override { StopAnimation(); }
    void RenderFrame(size_t index);

    CRect paintRect_;
    bool hasPaintRect_ = false;
    int width_ = 0, height_ = 0;
    COLORREF background_ = 0xFFFFFF;
    size_t current_ = 0;
    bool initialised_ = false;
    QImage single_;
    std::vector<Frame> frames_;

    std::mutex imageMutex_;  // guards composed_ and saved_
    QImage composed_;
    QImage saved_;  // what a disposal-3 frame covered

    std::atomic<bool> playing_{false};
    std::atomic<bool> exit_{false};
    std::mutex stopMutex_;  // the stop event
    std::condition_variable stopEvent_;
    bool stopSignalled_ = false;
    std::thread thread_;
};
