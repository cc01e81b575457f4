/*
 * Builds an owner-drawn popup menu as a list of owned item records, and measures and paints each
 * item in a flat look or a classic look chosen by the global draw mode. CreatePopupMenu must come
 * before AppendItem, which otherwise refuses items. One measurement feeds PopupWidth, DrawPreview
 * and the popup's row layout, so painted rows and hit testing agree. TrackPopupMenu shows the
 * items in a Qt popup, blocks in a nested event loop until it hides, and returns the chosen id or
 * 0.
 */
#include "ui/controls/VornMenu.h"

#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <cmath>

#include "ui/platform/Messaging.h"
#include "ui/platform/SysColors.h"
#include "ui/platform/WindowPlacement.h"

namespace {

// A value of 1 selects the flat look with an icon column, and any other value the classic look.
// SetDrawMode writes both values, so after it the system version no longer matters.
int g_drawModeOther = 0;  // systems other than XP with a visual theme
int g_drawModeXp = 1;     // XP with a visual theme

void DrawCheckMark(CDC& dc, int x, int y, COLORREF c) {
    // Draws seven one-pixel columns, each three pixels tall, each starting at the table's offset
    // below y.
    static const int kStarts[7] = {2, 3, 4, 3, 2, 1, 0};
    for (int i = 0; i < 7; ++i)
        dc.FillSolidRect(CRect(x + i, y + kStarts[i], x + i + 1, y + kStarts[i] + 3), c);
}

void DrawRadioDot(CDC& dc, int x, int y, COLORREF c) {
    QPainter* p = dc.Painter();
    p->save();
    p->setPen(Qt::NoPen);
    p->setBrush(ToQColor(c));
    p->drawEllipse(QRect(x, y, 6, 6));
    p->restore();
}

void DrawEtchedLine(CDC& dc, int left, int right, int y) {
    dc.FillSolidRect(CRect(left, y, right, y + 1), GetSysColor(COLOR_BTNSHADOW));
    dc.FillSolidRect(CRect(left, y + 1, right, y + 2), GetSysColor(COLOR_BTNHIGHLIGHT));
}

// The icon as a 16 x 16 picture on the button face (images 1 and 2).
QImage OnFace(const QImage& icon) {
    // Transparent parts of the icon end up in the face colour, which DrawImage later treats as
    // see-through.
    QImage out(16, 16, QImage::Format_ARGB32);
    out.fill(ToQColor(GetSysColor(COLOR_BTNFACE)));
    QPainter p(&out);
    p.drawImage(QRect(0, 0, 16, 16), icon);
    return out;
}

// Face pixels stay; every other pixel becomes the shadow colour lightened
// by its own brightness (image 3).
QImage ShadowCopy(const QImage& face) {
    QImage out = face.copy();
    // Alpha is masked off so only RGB is compared. Example: a pixel of brightness 128 becomes the
    // shadow colour lightened by about 0.5. Black stays the shadow colour, because Lighten returns
    // its colour unchanged for 0, and white becomes white.
    QRgb faceRgb = ToQColor(GetSysColor(COLOR_BTNFACE)).rgb() & 0xFFFFFF;
    for (int y = 0; y < out.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            if ((line[x] & 0xFFFFFF) == faceRgb) continue;
            int a = (qRed(line[x]) + qGreen(line[x]) + qBlue(line[x])) / 3;
            line[x] = ToQColor(VornMenu::Lighten(a / 255.0, GetSysColor(COLOR_BTNSHADOW))).rgb();
        }
    }
    return out;
}

// Face-coloured pixels count as transparent when an image is drawn.
void DrawImage(CDC& dc, int x, int y, const QImage& img) {
    dc.TransparentBlt(x, y, img, 0, 0, img.width(), img.height(), GetSysColor(COLOR_BTNFACE));
}

void DrawEmbossed(CDC& dc, int x, int y, const QImage& icon, COLORREF background) {
    QImage face = OnFace(icon);
    QRgb faceRgb = ToQColor(GetSysColor(COLOR_BTNFACE)).rgb() & 0xFFFFFF;
    QRgb hiRgb = ToQColor(GetSysColor(COLOR_BTNHIGHLIGHT)).rgb() & 0xFFFFFF;
    // Each pass paints an opaque 16 x 16 block in the background colour. It inks every pixel where
    // the face image holds neither the face colour nor the highlight colour.
    auto paint = [&](COLORREF ink, int dx, int dy) {
        QImage block(16, 16, QImage::Format_RGB32);
        block.fill(ToQColor(background));
        for (int yy = 0; yy < 16; ++yy)
            for (int xx = 0; xx < 16; ++xx) {
                QRgb p = face.pixel(xx, yy) & 0xFFFFFF;
                if (p != faceRgb && p != hiRgb) block.setPixel(xx, yy, ToQColor(ink).rgb());
            }
        dc.BitBlt(x + dx, y + dy, block, 0, 0, 16, 16);
    };
    // The highlight pass goes first, one pixel down and right, so the shadow pass at the true
    // position lies over it.
    paint(GetSysColor(COLOR_BTNHIGHLIGHT), 1, 1);
    paint(GetSysColor(COLOR_BTNSHADOW), 0, 0);
}

}  // namespace

void VornMenu::SetDrawMode(int mode) {
    g_drawModeOther = mode;
    g_drawModeXp = mode;
}

bool VornMenu::IsXpStyle() const {
    // Version code 7 (XP) with a visual theme would use the XP draw mode.
    return (VersionCode() == 7 ? g_drawModeXp : g_drawModeOther) == 1;
}

COLORREF VornMenu::Lighten(double f, COLORREF c) {
    // Factors outside (0, 1], and NaN, leave the colour unchanged. Otherwise each channel moves
    // the fraction f toward 255. Example: f = 0.5 turns 100 into 100 + 0.5 * 155 = 177, truncated.
    if (!(f > 0.0 && f <= 1.0)) return c;
    auto ch = [f](int v) { return int(v + f * (255 - v)); };
    return RGB(ch(GetRValue(c)), ch(GetGValue(c)), ch(GetBValue(c)));
}

COLORREF VornMenu::Darken(double f, COLORREF c) {
    // Each channel loses the fraction f of itself. Example: f = 0.02 turns 255 into 249.9,
    // truncated to 249.
    if (!(f > 0.0 && f <= 1.0)) return c;
    auto ch = [f](int v) { return int(v - f * v); };
    return RGB(ch(GetRValue(c)), ch(GetGValue(c)), ch(GetBValue(c)));
}

bool VornMenu::CreatePopupMenu() {
    DestroyMenu();
    created_ = true;
    return true;
}

bool VornMenu::AppendItem(const std::wstring& text, UINT flags, uintptr_t id, const CImageList* images,
                          int imageIndex) {
    if (!created_) return false;
    auto item = std::make_unique<VornMenuData>();
    // An id of 0 makes a separator and keeps only the MF_BYPOSITION bit of the given flags. Every
    // item is owner-drawn.
    if (id == 0)
        flags = (flags & MF_BYPOSITION) | MF_SEPARATOR | MF_OWNERDRAW;
    else
        flags |= MF_OWNERDRAW;
    item->text = text;
    item->flags = flags;
    item->id = id;
    QImage icon = images ? images->GetIcon(imageIndex) : QImage();
    if (!icon.isNull()) {
        item->imageIndex = 0;
        item->hasImage = 0;
        item->images.push_back(icon);
        // In the flat look four images are stored: the icon, its face version twice, and the
        // shadow copy. The classic look keeps only the icon. The look in force at append time
        // decides this, which is why DrawItemXp also handles a one-image item.
        if (IsXpStyle()) {
            QImage face = OnFace(icon);
            item->images.push_back(face);
            item->images.push_back(face);
            item->images.push_back(ShadowCopy(face));
        }
    }
    items_.push_back(std::move(item));
    return true;
}

bool VornMenu::AppendItem(const std::wstring& text, UINT flags, uintptr_t id, int bitmapId, int imageIndex) {
    CImageList list;
    // A negative index means no icon. The list lives only for this call; the other overload keeps
    // the icon as its own QImage.
    bool have = imageIndex >= 0 && list.CreateFromBitmap(bitmapId, 16, RGB(255, 255, 255));
    return AppendItem(text, flags, id, have ? &list : nullptr, imageIndex);
}

void VornMenu::DestroyMenu() {
    items_.clear();
    created_ = false;
}

void VornMenu::MeasureItem(const VornMenuData& item, int* width, int* height) const {
    // Example in the flat look: border 7 makes items at least 23 pixels high, separators 3 high,
    // and widths text + 31. The classic look uses at least 20 for items, text + 33 for widths, and
    // the larger of 10 and half the system menu height for separators.
    bool xp = IsXpStyle();
    int border = xp ? 7 : 4;
    if (item.flags & MF_SEPARATOR) {
        *width = 0;
        *height = xp ? 3 : std::max((border + 16) / 2, GetSystemMetrics(SM_CYMENU) / 2);
        return;
    }
    QFontMetrics fm(DefaultGuiFont());
    int text = fm.horizontalAdvance(QString::fromStdWString(item.text));
    *width = xp ? text + border + 24 : text + 33;
    *height = std::max(border + 16, GetSystemMetrics(SM_CYMENU));
}

void VornMenu::DrawText(CDC& dc, const std::wstring& text, CRect r, COLORREF color) const {
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(color);
    dc.SelectFont(DefaultGuiFont());
    // Text after the first tab forms a right-aligned second column ending 16 pixels before the
    // right edge. With several tabs, only the part after the last tab is drawn there. Example:
    // "Open\tCtrl+O" draws "Open" at the left and "Ctrl+O" at the right.
    size_t first = text.find(L'\t');
    if (first == std::wstring::npos) {
        dc.DrawText(text, &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        return;
    }
    CRect left = r;
    dc.DrawText(text.substr(0, first), &left, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    CRect right = r;
    right.right -= 16;
    dc.DrawText(text.substr(text.rfind(L'\t') + 1), &right,
                DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_NOPREFIX);
}

void VornMenu::DrawItem(CDC& dc, const VornMenuData& item, const CRect& r, UINT state) const {
    if (IsXpStyle())
        DrawItemXp(dc, item, r, state);
    else
        DrawItemClassic(dc, item, r, state);
}

void VornMenu::DrawItemXp(CDC& dc, const VornMenuData& item, const CRect& r, UINT state) const {
    const int L = r.left, T = r.top, Rt = r.right, B = r.bottom, H = r.Height();
    // The menu background is the window colour darkened by 2 percent. The icon column and the
    // selection fill depend on whether VersionCode() is 7.
    const COLORREF menuBg = Darken(0.02, GetSysColor(COLOR_WINDOW));
    const COLORREF column =
        VersionCode() == 7 ? GetSysColor(COLOR_BTNFACE) : Lighten(0.25, GetSysColor(COLOR_BTNFACE));
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
    const COLORREF selFill = Lighten(VersionCode() == 7 ? 0.7 : 0.85, highlight);
    bool grayed = (state & ODS_GRAYED) != 0;
    bool selected = (state & ODS_SELECTED) && !grayed;
    bool checked = (state & ODS_CHECKED) != 0;
    // The icon column covers the left 23 pixels of every row, separators included.
    const CRect iconColumn(L, T, L + 23, B);

    if (item.flags & MF_SEPARATOR) {
        dc.FillSolidRect(r, menuBg);
        dc.FillSolidRect(iconColumn, column);
        dc.FrameRect(iconColumn, column);
        DrawEtchedLine(dc, L + 30, Rt, T + H / 2);
        return;
    }
    if (selected) {
        dc.FillSolidRect(r, selFill);
        dc.FrameRect(r, highlight);
    } else {
        dc.FillSolidRect(r, menuBg);
        dc.FrameRect(r, menuBg);
        dc.FillSolidRect(iconColumn, column);
        dc.FrameRect(iconColumn, column);
    }
    const CRect box(L + 1, T + 1, L + 21, B - 1);
    // Vertical offset that centres a 16-pixel icon. Example: H = 23 gives lround(3.5) = 4.
    int dy = std::max(0, int(std::lround((H - 16) / 2.0)));
    if (!item.images.empty()) {
        const auto& img = item.images;
        if (grayed) {
            // With four images the stored shadow copy is used. A one-image item, appended in the
            // classic look, is drawn embossed on the column colour instead.
            if (img.size() > 2)
                DrawImage(dc, L + 4, T + dy, img[3]);
            else
                DrawEmbossed(dc, L + 4, T + dy, img[0], column);
        } else if (selected) {
            dc.FillSolidRect(box, checked ? Lighten(0.55, highlight) : selFill);
            if (checked) dc.FrameRect(box, highlight);
            // A checked icon sits in a framed box and is drawn one pixel up and left of its usual
            // place.
            if (checked)
                DrawImage(dc, L + 3, T + dy - 1, img[0]);
            else
                DrawImage(dc, L + 4, T + dy, img[0]);
        } else if (checked) {
            dc.FillSolidRect(box, Lighten(0.85, highlight));
            dc.FrameRect(box, highlight);
            DrawImage(dc, L + 3, T + dy - 1, img[0]);
        } else {
            dc.FillSolidRect(box, column);
            dc.FrameRect(box, column);
            DrawImage(dc, L + 4, T + dy, img.size() > 2 ? img[1] : img[0]);
        }
    } else if (checked) {
        dc.FillSolidRect(box, Lighten(selected ? 0.55 : 0.85, highlight));
        dc.FrameRect(box, highlight);
        // The 6 x 6 mark is centred in the box. Example: a box of 20 x 21 gives offsets 7 and 7.
        int ox = box.Width() >= 6 ? box.Width() / 2 - 3 : 0,
            oy = box.Height() >= 6 ? box.Height() / 2 - 3 : 0;
        if (item.flags & MF_RADIOCHECK)
            DrawRadioDot(dc, box.left + ox, box.top + oy, GetSysColor(COLOR_MENUTEXT));
        else
            DrawCheckMark(dc, box.left + ox, box.top + oy, GetSysColor(COLOR_MENUTEXT));
    }
    COLORREF text = grayed ? (VersionCode() == 7 ? GetSysColor(COLOR_GRAYTEXT)
                                                 : Lighten(0.4, GetSysColor(COLOR_GRAYTEXT)))
                           : GetSysColor(COLOR_MENUTEXT);
    DrawText(dc, item.text, CRect(L + 31, T - 1, Rt, B - 1), text);
}

void VornMenu::DrawItemClassic(CDC& dc, const VornMenuData& item, const CRect& r, UINT state) const {
    const int L = r.left, T = r.top, Rt = r.right, B = r.bottom, H = r.Height();
    const COLORREF bg = GetSysColor(COLOR_MENU);
    bool grayed = (state & ODS_GRAYED) != 0;
    // Unlike the flat look, a grayed item can still show as selected here.
    bool selected = (state & ODS_SELECTED) != 0;
    bool checked = (state & ODS_CHECKED) != 0;
    if (item.flags & MF_SEPARATOR) {
        dc.FillSolidRect(r, bg);
        DrawEtchedLine(dc, L, Rt, T + H / 2);
        return;
    }
    dc.FillSolidRect(r, bg);
    // With an icon or a check mark, the highlight starts at L + 21, leaving the box area in the
    // menu colour.
    if (selected)
        dc.FillSolidRect(CRect((!item.images.empty() || checked) ? L + 21 : L, T, Rt, B),
                         GetSysColor(COLOR_HIGHLIGHT));
    // Centres a 20-pixel cell. Example: H = 24 gives dy = 2, so the box runs from T + 3 to T + 21.
    int dy = std::max(0, (H - 20) / 2);
    CRect box(L + 1, T + dy + 1, L + 19, T + dy + 19);
    if (!item.images.empty()) {
        if (grayed) {
            DrawEmbossed(dc, L + 2, T + dy + 2, item.images[0], bg);
        } else {
            if (checked) dc.FillSolidRect(box, Lighten(0.6, bg));
            // Swapping the two edge colours makes the box sunken when checked and raised when only
            // selected.
            if (selected || checked)
                dc.Draw3dRect(box, GetSysColor(checked ? COLOR_BTNSHADOW : COLOR_BTNHIGHLIGHT),
                              GetSysColor(checked ? COLOR_BTNHIGHLIGHT : COLOR_BTNSHADOW));
            DrawImage(dc, L + 2, T + dy + 2, item.images[0]);
        }
    } else if (checked) {
        CRect c(L + 1, T + dy + 2, L + 17, T + dy + 18);
        dc.FillSolidRect(c, selected ? bg : Lighten(0.6, bg));
        dc.Draw3dRect(c, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
        if (item.flags & MF_RADIOCHECK)
            DrawRadioDot(dc, c.left + 5, c.top + 4, GetSysColor(COLOR_MENUTEXT));
        else
            DrawCheckMark(dc, c.left + 4, c.top + 4, GetSysColor(COLOR_MENUTEXT));
    }
    CRect text(L + 25, T - 1, Rt, B - 1);
    // Grayed text on a highlighted row is drawn in the menu colour. Otherwise a highlight copy one
    // pixel down and right sits under the gray text, giving an etched look.
    if (grayed) {
        if (selected) {
            DrawText(dc, item.text, text, bg);
        } else {
            CRect moved = text;
            moved.OffsetRect(1, 1);
            DrawText(dc, item.text, moved, GetSysColor(COLOR_BTNHIGHLIGHT));
            DrawText(dc, item.text, text, GetSysColor(COLOR_GRAYTEXT));
        }
    } else {
        DrawText(dc, item.text, text,
                 selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : GetSysColor(COLOR_MENUTEXT));
    }
}

int VornMenu::PopupWidth() const {
    int width = 0;
    for (const auto& item : items_) {
        int w, h;
        MeasureItem(*item, &w, &h);
        width = std::max(width, w);
    }
    // The widest measured item plus kRightMargin; an empty menu gives kRightMargin alone.
    return width + kRightMargin;
}

void VornMenu::DrawPreview(CDC& dc, int selected) const {
    int width = PopupWidth();
    // Items are stacked top to bottom at their measured heights, each as wide as the popup. The
    // state comes from the item's flags, and selected = -1 marks none.
    int y = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        int w, h;
        MeasureItem(*items_[i], &w, &h);
        UINT state = 0;
        if (items_[i]->flags & MF_GRAYED) state |= ODS_GRAYED;
        if (items_[i]->flags & MF_CHECKED) state |= ODS_CHECKED;
        if (int(i) == selected) state |= ODS_SELECTED;
        DrawItem(dc, *items_[i], CRect(0, y, width, y + h), state);
        y += h;
    }
}

namespace {

class CMenuPopup : public QWidget {
public:
    // tops_ ends with one more entry than there are items, the last being the total height, so row
    // i spans tops_[i] up to tops_[i + 1].
    CMenuPopup(const VornMenu* menu, QEventLoop* loop)
        : QWidget(nullptr, Qt::Popup), menu_(menu), loop_(loop) {
        setMouseTracking(true);
        int height = 0;
        for (const auto& item : menu->Items()) {
            int w, h;
            menu->MeasureItem(*item, &w, &h);
            tops_.push_back(height);
            height += h;
        }
        tops_.push_back(height);
        resize(menu->PopupWidth(), height);
    }
    uintptr_t chosen = 0;

protected:
    int ItemAt(QPoint p) const {
        // Rows are half-open, so a point on a boundary belongs to the lower item. Points outside
        // all rows give -1.
        for (size_t i = 0; i + 1 < tops_.size(); ++i)
            if (p.y() >= tops_[i] && p.y() < tops_[i + 1]) return int(i);
        return -1;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        CDC dc(&p);
        menu_->DrawPreview(dc, hover_);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        int i = ItemAt(e->position().toPoint());
        if (i != hover_) {
            hover_ = i;
            update();
        }
    }
    void mouseReleaseEvent(QMouseEvent* e) override { Choose(ItemAt(e->position().toPoint())); }
    // Up and Down move over the items that can be chosen (wrapping), Enter
    // or Space chooses, Esc closes without a choice.
    void keyPressEvent(QKeyEvent* e) override {
        switch (e->key()) {
            case Qt::Key_Down:
            case Qt::Key_Up:
                Step(e->key() == Qt::Key_Down ? 1 : -1);
                break;
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
                Choose(hover_);
                break;
            case Qt::Key_Escape:
                close();
                break;
            default:
                QWidget::keyPressEvent(e);
        }
    }

private:
    bool Choosable(int i) const {
        // Separators and grayed, disabled and submenu entries can be neither chosen nor reached
        // with the arrow keys.
        return !(menu_->Items()[i]->flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_POPUP));
    }
    void Step(int direction) {
        int n = int(menu_->Items().size());
        int i = hover_;
        for (int tries = 0; tries < n; ++tries) {
            // With no selection, Down starts at the first item and Up at the last; otherwise the
            // index wraps. Example: n = 5, i = 0, Up gives (0 - 1 + 5) % 5 = 4. If n tries find
            // nothing choosable, the selection stays as it was.
            i = i < 0 ? (direction > 0 ? 0 : n - 1) : (i + direction + n) % n;
            if (Choosable(i)) {
                hover_ = i;
                update();
                return;
            }
        }
    }
    void Choose(int i) {
        if (i < 0 || !Choosable(i)) return;
        // The id is stored before close(), because closing hides the widget and ends the event
        // loop that TrackPopupMenu waits in.
        chosen = menu_->Items()[i]->id;
        close();
    }

protected:
    // Any hiding ends the loop, whether by Esc, by a choice, or by Qt closing the popup on an
    // outside click. chosen stays 0 unless Choose set it.
    void hideEvent(QHideEvent*) override { loop_->exit(0); }

private:
    const VornMenu* menu_;
    QEventLoop* loop_;
    std::vector<int> tops_;
    int hover_ = -1;
};

}  // namespace

uintptr_t VornMenu::TrackPopupMenu(CPoint screen, CWnd*) {
    // An empty menu returns 0 without showing anything.
    if (items_.empty()) return 0;
    QEventLoop loop;
    CMenuPopup popup(this, &loop);
    QPoint at(screen.x, screen.y);
    popup.move(PopupPosition(at, popup.size(), ScreenAreaAt(at)));
    popup.show();
    // The nested loop is registered with uilayer for as long as exec runs, and is removed once the
    // popup hides.
    uilayer::PushModalLoop(&loop);
    loop.exec();
    uilayer::PopModalLoop(&loop);
    // Returns 0 when the popup closed without a choice.
    return popup.chosen;
}
