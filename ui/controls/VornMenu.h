// VornMenu: a popup menu whose items are all owner-drawn, so that each can
// show a 16 x 16 icon beside its text. Two looks: the flat one (icon
// column, pale selection box, shadowed icons; draw mode 1) and a classic
// raised-and-sunken one. The menu owns its items' data and image lists.
// TrackPopupMenu shows it as a popup and returns the chosen command id.
// UI thread only.
#pragma once

#include <QImage>
#include <memory>
#include <string>
#include <vector>

#include "ui/platform/DC.h"
#include "ui/platform/ImageList.h"

constexpr UINT MF_STRING = 0x0;
constexpr UINT MF_GRAYED = 0x1;
constexpr UINT MF_DISABLED = 0x2;
constexpr UINT MF_CHECKED = 0x8;
constexpr UINT MF_POPUP = 0x10;
constexpr UINT MF_OWNERDRAW = 0x100;
constexpr UINT MF_RADIOCHECK = 0x200;
constexpr UINT MF_BYPOSITION = 0x400;
constexpr UINT MF_SEPARATOR = 0x800;

struct VornMenuData {
    std::wstring text;
    int imageIndex = -1;
    int globalImageOffset = -1;
    int hasImage = -1;  // 0 with an own image, -1 without
    UINT flags = 0;
    uintptr_t id = 0;
    std::vector<QImage> images;  // the item's own image list
};

class CWnd;

class VornMenu {
public:
    VornMenu() = default;
    ~VornMenu() { DestroyMenu(); }
    VornMenu(const VornMenu&) = delete;
    VornMenu& operator=(const VornMenu&) = delete;

    static void SetDrawMode(int mode);
    // The system version code the drawing keys on: 1 here (a current
    // system, no XP visual theme), so the flat look uses the lightened
    // icon column and the 0.85 selection fill.
    static int VersionCode() { return 1; }
    bool IsXpStyle() const;

    bool CreatePopupMenu();
    // The icon at imageIndex of `images` (null: no icon). An id of 0 makes
    // a separator.
    bool AppendItem(const std::wstring& text, UINT flags, uintptr_t id, const CImageList* images,
                    int imageIndex);
    // The same with a bitmap strip resource of 16 x 16 images, white mask.
    bool AppendItem(const std::wstring& text, UINT flags, uintptr_t id, int bitmapId, int imageIndex);
    void DestroyMenu();

    void MeasureItem(const VornMenuData& item, int* width, int* height) const;
    // itemState: ODS_SELECTED, ODS_GRAYED, ODS_CHECKED.
    void DrawItem(CDC& dc, const VornMenuData& item, const CRect& r, UINT itemState) const;
    // Draws every item stacked from (0, 0), item `selected` as selected.
    void DrawPreview(CDC& dc, int selected) const;
    // The popup's width: the widest item and the margin a menu window
    // keeps right of its items, so the longest text does not touch the edge.
    int PopupWidth() const;
    static constexpr int kRightMargin = 16;
    // Shows the popup at a screen point; the chosen id, 0 when none.
    uintptr_t TrackPopupMenu(CPoint screen, CWnd* owner);

    const std::vector<std::unique_ptr<VornMenuData>>& Items() const { return items_; }

    static COLORREF Lighten(double f, COLORREF c);
    static COLORREF Darken(double f, COLORREF c);

private:
    void DrawItemXp(CDC& dc, const VornMenuData& item, const CRect& r, UINT state) const;
    void DrawItemClassic(CDC& dc, const VornMenuData& item, const CRect& r, UINT state) const;
    void DrawText(CDC& dc, const std::wstring& text, CRect r, COLORREF color) const;

    bool created_ = false;
    std::vector<std::unique_ptr<VornMenuData>> items_;
};
