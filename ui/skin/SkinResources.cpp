/*
 * Holds the one process-wide Skin and fills it from a skin folder. SkinSetRoot and SkinLoad fix
 * the folder that SkinFilePath builds on. SkinLoad then runs the four section loaders, which read
 * bitmaps, derive cell sizes from their dimensions and take overrides from res.ini. Colours start
 * as system colours and are replaced only by values that parse.
 */
#include "ui/skin/SkinResources.h"

#include <cstdlib>
#include <vector>

#include "foundation/Ini.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "ui/platform/SysColors.h"

namespace {

// The caption, window and button text colours come from the system colours at the moment this
// runs.
Skin MakeInitialSkin() {
    Skin s;
    s.dialog.titleTextColor = GetSysColor(COLOR_CAPTIONTEXT);
    s.dialog.backgroundColor = GetSysColor(COLOR_WINDOW);
    s.button.normalColor = s.button.activeColor = s.button.pushColor = GetSysColor(COLOR_BTNTEXT);
    s.button.disabledColor = GetSysColor(COLOR_GRAYTEXT);
    return s;
}

Skin g_theSkin = MakeInitialSkin();
CNamedLock g_skinLock(L"Unspecific");

// Converts each bitmap to 32-bit RGB; a failed load stays a null image, which the loaders test.
QImage LoadBitmapFile(const std::wstring& path) {
    QImage img(QString::fromStdWString(path), "BMP");
    return img.isNull() ? img : img.convertToFormat(QImage::Format_RGB32);
}

bool FileExists(const std::wstring& path) { return PathExists(path.c_str()); }

// Reads up to 99 characters and parses them as a colour.
void ReadColor(const CIni& ini, const wchar_t* section, const wchar_t* key, COLORREF* color) {
    wchar_t buffer[100];
    ini.GetStringInto(L"", key, section, buffer, 100);
    // An empty or malformed value leaves *color unchanged, since SkinParseColor writes only on
    // success.
    SkinParseColor(buffer, color);
}

int ReadNumber(const CIni& ini, const wchar_t* section, const wchar_t* key, int def) {
    return int(ini.GetUInt(section, key, uint32_t(def), 10));
}

}  // namespace

Skin& g_skin() { return g_theSkin; }

CNamedLock& SkinLock() { return g_skinLock; }

void SkinReset() {
    CNamedLockGuard guard(g_skinLock);
    g_theSkin = MakeInitialSkin();
}

void SkinSetRoot(const wchar_t* folder) {
    if (folder) g_theSkin.root = folder;
}

// E.g. root "/opt/skins", name "blue" and "res.ini" give "/opt/skins/blue/res.ini"; a null file
// name ends the path with '/'.
std::wstring SkinFilePath(const wchar_t* fileName) {
    return g_theSkin.root + L"/" + g_theSkin.name + L"/" + (fileName ? fileName : L"");
}

bool SkinResIniExists() { return FileExists(SkinFilePath(L"res.ini")); }

// E.g. "10,20,30" gives 10 + 20*256 + 30*65536 = 1971210, red in the low byte; a part of "300" is
// cut to 300 & 0xFF = 44.
int SkinParseColor(const wchar_t* text, COLORREF* color) {
    if (!text || !*text) return 0;
    std::vector<std::wstring> parts;
    SplitWString(text, L",", parts, true);
    if (parts.size() != 3) return 0;
    int v[3];
    for (int i = 0; i < 3; ++i) v[i] = int(std::wcstol(parts[i].c_str(), nullptr, 10)) & 0xFF;
    *color = COLORREF(v[0] + v[1] * 256 + v[2] * 65536);
    return 1;
}

int SkinLoad(const wchar_t* name) {
    if (!name) return 0;
    // The name is stored before the res.ini test, so even a failed load moves SkinFilePath to the
    // new folder.
    g_theSkin.name = name;
    if (!SkinResIniExists()) return 0;
    // Flags are cleared first so that a section failing now is not left marked as loaded from an
    // earlier skin; the result is 1 even if every section fails.
    g_theSkin.dialogLoaded = g_theSkin.buttonLoaded = g_theSkin.checkBoxLoaded = g_theSkin.editLoaded = false;
    g_theSkin.dialogLoaded = SkinLoadDialog() != 0;
    g_theSkin.buttonLoaded = SkinLoadButton() != 0;
    g_theSkin.checkBoxLoaded = SkinLoadCheckBox() != 0;
    g_theSkin.editLoaded = SkinLoadEdit() != 0;
    return 1;
}

int SkinLoadDialog() {
    // Clears every bitmap and bitmap size before any check, so none of an earlier skin survives
    // this call; the lock keeps a frame paint from drawing the images while they change.
    CNamedLockGuard guard(g_skinLock);
    SkinDialogSection& d = g_theSkin.dialog;
    d.title = d.sysButton = d.leftRightBorder = d.bottomBorder = d.background = QImage();
    d.hasBackgroundBrush = false;
    d.titleWidth = d.titleHeight = d.sysButtonWidth = d.sysButtonHeight = 0;
    d.borderBmpWidth = d.borderBmpHeight = d.bottomWidth = d.bottomHeight = 0;
    d.backgroundWidth = d.backgroundHeight = 0;
    // The four frame bitmaps are required and are checked before any is loaded; background.bmp is
    // optional.
    for (const wchar_t* f :
         {L"dialog-title.bmp", L"dialog-sysbutton.bmp", L"left-right-border.bmp", L"bottom-border.bmp"})
        if (!FileExists(SkinFilePath(f))) return 0;
    d.title = LoadBitmapFile(SkinFilePath(L"dialog-title.bmp"));
    d.sysButton = LoadBitmapFile(SkinFilePath(L"dialog-sysbutton.bmp"));
    d.leftRightBorder = LoadBitmapFile(SkinFilePath(L"left-right-border.bmp"));
    d.bottomBorder = LoadBitmapFile(SkinFilePath(L"bottom-border.bmp"));
    if (FileExists(SkinFilePath(L"background.bmp")))
        d.background = LoadBitmapFile(SkinFilePath(L"background.bmp"));
    if (d.title.isNull() || d.sysButton.isNull() || d.leftRightBorder.isNull() || d.bottomBorder.isNull())
        return 0;
    d.titleWidth = d.title.width();
    d.titleHeight = d.title.height();
    d.sysButtonWidth = d.sysButton.width();
    d.sysButtonHeight = d.sysButton.height();
    d.borderBmpWidth = d.leftRightBorder.width();
    d.borderBmpHeight = d.leftRightBorder.height();
    d.bottomWidth = d.bottomBorder.width();
    d.bottomHeight = d.bottomBorder.height();
    d.backgroundWidth = d.background.width();
    d.backgroundHeight = d.background.height();
    // The system-button bitmap is 4 columns by 3 rows of cells; e.g. 80x60 gives 20x20 cells.
    d.cellWidth = d.sysButtonWidth / 4;
    d.cellHeight = d.sysButtonHeight / 3;
    d.cornerWidth = d.cornerHeight = 0;
    d.systemButtonTop = 1;
    d.titleTextTop = 8;
    d.titleTextColor = GetSysColor(COLOR_CAPTIONTEXT);
    d.backgroundColor = GetSysColor(COLOR_WINDOW);

    CIni ini(SkinFilePath(L"res.ini").c_str());
    // Missing title widths fail the section although its bitmaps are already loaded and sized.
    if (!ini.IsSectionExist(L"dialog") || !ini.IsKeyExist(L"dialog", L"title_left_width") ||
        !ini.IsKeyExist(L"dialog", L"title_mid_width") || !ini.IsKeyExist(L"dialog", L"title_right_width"))
        return 0;
    d.cornerWidth = ReadNumber(ini, L"dialog", L"corner_width", 0);
    d.cornerHeight = ReadNumber(ini, L"dialog", L"corner_height", 0);
    d.systemButtonTop = ReadNumber(ini, L"dialog", L"system_button_top", 1);
    d.titleTextTop = ReadNumber(ini, L"dialog", L"title_text_top", 8);
    d.titleLeftWidth = ReadNumber(ini, L"dialog", L"title_left_width", 1);
    d.titleMidWidth = ReadNumber(ini, L"dialog", L"title_mid_width", 1);
    d.titleRightWidth = ReadNumber(ini, L"dialog", L"title_right_width", 1);
    // Each slot lies one cell plus one pixel further left; e.g. titleRightWidth 10 and cellWidth
    // 20 give close 31, maximize 52, minimize 73.
    d.closeOffset = d.titleRightWidth + d.cellWidth + 1;
    d.maximizeOffset = d.titleRightWidth + 2 * (d.cellWidth + 1);
    d.minimizeOffset = d.titleRightWidth + 3 * (d.cellWidth + 1);
    ReadColor(ini, L"dialog", L"title_text_color", &d.titleTextColor);
    // A colour brush is used only without a background bitmap, and only if background_color
    // parses.
    if (d.background.isNull()) {
        wchar_t buffer[100];
        ini.GetStringInto(L"", L"background_color", L"dialog", buffer, 100);
        if (SkinParseColor(buffer, &d.backgroundColor)) d.hasBackgroundBrush = true;
    }
    return 1;
}

int SkinLoadButton() {
    // Runs without the skin lock; clearing the bitmap first keeps a missing button.bmp from
    // leaving an earlier skin's image.
    SkinButtonSection& b = g_theSkin.button;
    b.bitmap = QImage();
    if (!FileExists(SkinFilePath(L"button.bmp"))) return 0;
    b.bitmap = LoadBitmapFile(SkinFilePath(L"button.bmp"));
    if (b.bitmap.isNull()) return 0;
    b.width = b.bitmap.width();
    b.height = b.bitmap.height();
    // Four state images are stacked vertically; e.g. height 84 gives stateHeight 21.
    b.stateHeight = b.height / 4;
    b.leftWidth = b.midWidth = b.rightWidth = 0;
    b.normalColor = b.activeColor = b.pushColor = GetSysColor(COLOR_BTNTEXT);
    b.disabledColor = GetSysColor(COLOR_GRAYTEXT);
    b.transparentColor = 0xFFFFFF;
    CIni ini(SkinFilePath(L"res.ini").c_str());
    // Without the three width keys the section fails, with the bitmap loaded and the system text
    // colours set above.
    if (!ini.IsSectionExist(L"button") || !ini.IsKeyExist(L"button", L"button_left_width") ||
        !ini.IsKeyExist(L"button", L"button_mid_width") || !ini.IsKeyExist(L"button", L"button_right_width"))
        return 0;
    b.leftWidth = ReadNumber(ini, L"button", L"button_left_width", 5);
    b.midWidth = ReadNumber(ini, L"button", L"button_mid_width", 1);
    b.rightWidth = ReadNumber(ini, L"button", L"button_right_width", 5);
    b.centerText = ini.GetBool(L"button", L"button_center_text", 1);
    ReadColor(ini, L"button", L"button_normal_color", &b.normalColor);
    ReadColor(ini, L"button", L"button_active_color", &b.activeColor);
    ReadColor(ini, L"button", L"button_push_color", &b.pushColor);
    ReadColor(ini, L"button", L"button_disabled_color", &b.disabledColor);
    ReadColor(ini, L"button", L"button_transparent_color", &b.transparentColor);
    return 1;
}

int SkinLoadCheckBox() {
    SkinCheckBoxSection& c = g_theSkin.checkBox;
    c.bitmap = QImage();
    if (!FileExists(SkinFilePath(L"checkbox.bmp"))) return 0;
    c.bitmap = LoadBitmapFile(SkinFilePath(L"checkbox.bmp"));
    if (c.bitmap.isNull()) return 0;
    c.width = c.bitmap.width();
    c.height = c.bitmap.height();
    // Eight cells in one row; e.g. width 112 gives 14-pixel cells.
    c.cellWidth = c.width / 8;
    c.cellHeight = c.height;
    CIni ini(SkinFilePath(L"res.ini").c_str());
    // The text colour is optional; without it the earlier value stays and the section still loads.
    if (ini.IsSectionExist(L"checkbox") && ini.IsKeyExist(L"checkbox", L"checkbox_text_color"))
        ReadColor(ini, L"checkbox", L"checkbox_text_color", &c.textColor);
    return 1;
}

int SkinLoadEdit() {
    // Always returns 1, so the edit section counts as loaded whenever res.ini exists; colours are
    // not reset, so a missing key keeps the default or an earlier skin's value.
    SkinEditSection& e = g_theSkin.edit;
    CIni ini(SkinFilePath(L"res.ini").c_str());
    if (ini.IsSectionExist(L"edit")) {
        struct {
            const wchar_t* key;
            COLORREF* color;
        } keys[] = {
            {L"edit_up_color", &e.upColor},
            {L"edit_mid_color", &e.midColor},
            {L"edit_down_color", &e.downColor},
            {L"edit_hover_up_color", &e.hoverUpColor},
            {L"edit_hover_mid_color", &e.hoverMidColor},
            {L"edit_hover_down_color", &e.hoverDownColor},
            {L"edit_background_normal_color", &e.backgroundNormalColor},
            {L"edit_background_hover_color", &e.backgroundHoverColor},
            {L"edit_background_disable_color", &e.backgroundDisableColor},
        };
        for (auto& k : keys)
            if (ini.IsKeyExist(L"edit", k.key)) ReadColor(ini, L"edit", k.key, k.color);
    }
    // The icon is replaced only when editicon.ico exists.
    if (FileExists(SkinFilePath(L"editicon.ico")))
        e.icon = QImage(QString::fromStdWString(SkinFilePath(L"editicon.ico")), "ICO");
    return 1;
}
