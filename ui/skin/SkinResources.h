// The process-wide skin: one folder of bitmaps and its res.ini, loaded at
// start-up into values that the skinned dialog frame and controls read
// while they paint.
//
// Four sections (dialog, button, check box, edit) load independently and
// each has a loaded flag; a control whose section is not loaded draws
// without the skin. Values start as the tables of the skin description
// give them and are replaced only by loads. Loads run on the UI thread;
// the skin lock (name "Unspecific") is held around a dialog-section load
// and around every frame and background paint, so a reload never frees a
// bitmap that is being drawn. The other sections are read without a lock.
// Bitmaps are QImages owned by the skin.
#pragma once

#include <QImage>
#include <string>

#include "foundation/NamedLock.h"
#include "ui/platform/WinTypes.h"

struct SkinDialogSection {
    QImage title, sysButton, leftRightBorder, bottomBorder, background;
    int titleWidth = 0, titleHeight = 0;
    int sysButtonWidth = 0, sysButtonHeight = 0;
    int borderBmpWidth = 0, borderBmpHeight = 0;
    int bottomWidth = 0, bottomHeight = 0;
    int backgroundWidth = 0, backgroundHeight = 0;
    int cellWidth = 0, cellHeight = 0;  // system-button cell
    int titleLeftWidth = 0, titleMidWidth = 0, titleRightWidth = 0;
    int cornerWidth = 0, cornerHeight = 0;  // corner_height is kept, never used
    int systemButtonTop = 1;
    int titleTextTop = 8;
    COLORREF titleTextColor;
    COLORREF backgroundColor;
    bool hasBackgroundBrush = false;  // a solid brush of backgroundColor
    // Distances from the window's right edge to each slot's left edge.
    int closeOffset = 0, maximizeOffset = 0, minimizeOffset = 0;

    int BorderWidth() const { return borderBmpWidth / 2; }
};

struct SkinButtonSection {
    QImage bitmap;
    int width = 0, height = 0;
    int stateHeight = 21;
    int leftWidth = 0, midWidth = 0, rightWidth = 0;
    int centerText = 1;
    COLORREF normalColor, activeColor, pushColor, disabledColor;
    COLORREF transparentColor = 0xFFFFFF;
};

struct SkinCheckBoxSection {
    QImage bitmap;
    int width = 0, height = 0;
    int cellWidth = 14, cellHeight = 14;
    COLORREF textColor = 0x010101;
};

struct SkinEditSection {
    COLORREF upColor = RGB(240, 189, 136);
    COLORREF midColor = RGB(243, 204, 163);
    COLORREF downColor = RGB(250, 229, 207);
    COLORREF hoverUpColor = RGB(250, 147, 147);
    COLORREF hoverMidColor = RGB(252, 184, 184);
    COLORREF hoverDownColor = RGB(252, 215, 215);
    COLORREF backgroundNormalColor = RGB(255, 255, 255);
    COLORREF backgroundHoverColor = RGB(252, 239, 226);
    COLORREF backgroundDisableColor = RGB(233, 233, 233);
    QImage icon;  // "editicon.ico"; loaded and kept, drawn by nothing
};

struct Skin {
    std::wstring root;
    std::wstring name;
    bool dialogLoaded = false, buttonLoaded = false, checkBoxLoaded = false, editLoaded = false;
    SkinDialogSection dialog;
    SkinButtonSection button;
    SkinCheckBoxSection checkBox;
    SkinEditSection edit;
};

// The one skin of the process (its colour defaults come from the system
// colours) and its lock.
Skin& g_skin();
CNamedLock& SkinLock();
// Puts every value back to its start-up state (tests).
void SkinReset();

// Null leaves the root unchanged.
void SkinSetRoot(const wchar_t* folder);
// 0 for a null name or a folder without res.ini (nothing changes then but
// the stored name); else loads the four sections and returns 1.
int SkinLoad(const wchar_t* name);
bool SkinResIniExists();
std::wstring SkinFilePath(const wchar_t* fileName);
// "r,g,b": three comma-separated parts, each atoi'd and cut to 8 bits.
// 0 (colour unchanged) for an empty text or another number of parts.
int SkinParseColor(const wchar_t* text, COLORREF* color);
int SkinLoadDialog();
int SkinLoadButton();
int SkinLoadCheckBox();
int SkinLoadEdit();
