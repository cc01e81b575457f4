// Shared by the ui tests: the offscreen QApplication (made once, before the
// first test), the generated default skin, small dialogs and pixel probes.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <string>

#include "ui/platform/Dialog.h"

// <build>/bin/skins: the skin the build generates.
std::wstring GeneratedSkinRoot();
// Loads the generated default skin (every section).
void LoadDefaultSkin();
// A fresh temporary folder (removed by the caller with RemoveTree).
std::string MakeTempFolder();
void RemoveTree(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Saves a solid or split BMP of w x h with PIL-free code: every pixel `rgb`.
void WriteSolidBmp(const std::string& path, int w, int h, QRgb rgb);

// Runs queued events until pred() or 20 s pass (a loaded machine's worker
// threads and child processes can take seconds).
template <class Pred>
bool SpinUntil(Pred pred) {
    QElapsedTimer clock;
    clock.start();
    while (!pred() && clock.elapsed() < 20000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return pred();
}

inline QRgb Px(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }
inline QRgb Rgb(COLORREF c) { return qRgb(GetRValue(c), GetGValue(c), GetBValue(c)) & 0xFFFFFF; }

// A group box shows its frame: the pixel at the middle of its left edge is
// the frame's line, not the dialog's background.
void ExpectGroupFrame(CDialog& dialog, int id);
