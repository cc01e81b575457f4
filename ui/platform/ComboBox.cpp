/*
 * Builds the combo box layer over QComboBox: CComboBox's calls work on the attached CLayerComboBox
 * and keep each row's item data and optional height in custom model roles. For owner-drawn styles,
 * a delegate paints each open-list row and paintEvent paints the closed field; both fill a
 * DRAWITEMSTRUCT and call the owner's DrawItem. The widget's hook links back to the CComboBox, so
 * the activated signal becomes Choose, and showPopup becomes OnDropDown plus the parent's
 * CBN_DROPDOWN notice. Edits to the rows run with the widget's signals blocked.
 */
#include "ui/platform/ComboBox.h"

#include <QAbstractItemView>
#include <QStandardItemModel>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include "ui/platform/Controls.h"
#include "ui/platform/SysColors.h"

namespace {

// Item data and row height live in roles of their own, apart from the text in the display role;
// the delegate and the CComboBox calls must use the same two.
constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kHeightRole = Qt::UserRole + 2;

// Paints the open list's rows through the combo's DrawItem.
class COwnerDrawDelegate : public QStyledItemDelegate {
public:
    explicit COwnerDrawDelegate(CLayerComboBox* combo) : QStyledItemDelegate(combo), combo_(combo) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // Falls back to the toolkit's painting while no owner is attached or the style is not
        // owner-drawn.
        CComboBox* owner = combo_->Owner();
        if (!owner || !owner->IsOwnerDrawn()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The painter's state is saved and restored around DrawItem, so any pen, font or clip the
        // owner sets does not leak into the next row.
        painter->save();
        CDC dc(painter);
        DRAWITEMSTRUCT dis;
        dis.pDC = &dc;
        dis.itemID = index.row();
        dis.itemData = uintptr_t(index.data(kDataRole).toULongLong());
        const QRect& q = option.rect;
        // QRect's right() lies one pixel inside, so right and bottom are built from left plus
        // width: a row at x 0 with width 120 gets right 120.
        dis.rcItem = CRect(q.left(), q.top(), q.left() + q.width(), q.top() + q.height());
        if (option.state & QStyle::State_Selected) dis.itemState |= ODS_SELECTED;
        owner->DrawItem(&dis);
        painter->restore();
    }

    // A height stored by SetItemHeight replaces the toolkit's row height; rows without one keep
    // the default size.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        QVariant h = index.data(kHeightRole);
        if (h.isValid()) s.setHeight(h.toInt());
        return s;
    }

private:
    CLayerComboBox* combo_;
};

// Null when the combo's model is not a QStandardItemModel; the selectability calls then do
// nothing, and IsRowSelectable returns false.
QStandardItemModel* ModelOf(QComboBox* c) {
    return c ? qobject_cast<QStandardItemModel*>(c->model()) : nullptr;
}

}  // namespace

CLayerComboBox::CLayerComboBox(QWidget* parent) : QComboBox(parent), hook(this) {
    // The hook's address is published as a widget property and also filters this widget's events;
    // its owner is set by CComboBox::Create.
    setProperty("larkmoorHook", QVariant::fromValue<void*>(&hook));
    setItemDelegate(new COwnerDrawDelegate(this));
    setMaxVisibleItems(30);
}

CComboBox* CLayerComboBox::Owner() const { return dynamic_cast<CComboBox*>(hook.owner); }

// The hook sees each event first, and whatever it consumes never reaches QComboBox.
bool CLayerComboBox::event(QEvent* e) {
    if (hook.Event(e)) return true;
    return QComboBox::event(e);
}

void CLayerComboBox::showPopup() {
    // The handle is taken before OnDropDown, so if the handler destroys the control, the parent is
    // not sent CBN_DROPDOWN.
    HWND self = Owner() ? Owner()->m_hWnd : 0;
    if (CComboBox* owner = Owner()) {
        owner->OnDropDown();
        if (IsWindow(self))
            if (CWnd* parent = owner->GetParent())
                parent->WindowProc(WM_COMMAND, MAKEWPARAM(owner->GetDlgCtrlID(), CBN_DROPDOWN), LPARAM(self));
    }
    QComboBox::showPopup();
}

void CLayerComboBox::paintEvent(QPaintEvent* e) {
    CComboBox* owner = Owner();
    if (!owner || !owner->IsOwnerDrawn()) {
        QComboBox::paintEvent(e);
        return;
    }
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    // Text and icon are cleared so the style paints only the frame and arrow, leaving the edit
    // field to DrawItem.
    opt.currentText.clear();
    opt.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    CDC dc(&painter);
    DRAWITEMSTRUCT dis;
    dis.pDC = &dc;
    dis.itemID = currentIndex();
    // With no current row (index -1), the request carries item data 0.
    dis.itemData = dis.itemID >= 0 ? uintptr_t(itemData(dis.itemID, kDataRole).toULongLong()) : 0;
    dis.rcItem = CRect(field.left(), field.top(), field.left() + field.width(), field.top() + field.height());
    dis.itemState = ODS_COMBOBOXEDIT;
    if (hasFocus()) dis.itemState |= ODS_SELECTED | ODS_FOCUS;
    // The clip keeps the owner's drawing inside the edit field, off the arrow.
    painter.setClipRect(field);
    owner->DrawItem(&dis);
}

void CComboBox::Create(DWORD style, const CRect& r, CWnd* parent, int id) {
    auto* w = new CLayerComboBox(ClientWidgetOf(parent));
    w->setFont(DefaultGuiFont());
    w->setPalette(SystemPalette());
    // Only CBS_DROPDOWN is editable: masked with 0x3, it gives 0x2, while CBS_DROPDOWNLIST gives
    // 0x3.
    w->setEditable((style & 0x3) == CBS_DROPDOWN);
    w->setInsertPolicy(QComboBox::NoInsert);
    AttachWidget(w, style, id);
    HookOf(w)->owner = this;
    // A template's combo height includes its open list; the closed field is
    // one row high.
    int height = std::min(r.Height(), w->sizeHint().height());
    // For example, a template rectangle 150 high with a size hint of 24 gives a closed field 24
    // high.
    w->setGeometry(r.left, r.top, r.Width(), height);
    if (style & WS_VISIBLE) w->show();
    if (style & WS_DISABLED) w->setEnabled(false);
    // A row the user activates goes through Choose, which checks that it is selectable and sends
    // the notices.
    QObject::connect(w, QOverload<int>::of(&QComboBox::activated), w, [w](int row) {
        if (CComboBox* owner = w->Owner()) owner->Choose(row);
    });
}

int CComboBox::GetCount() const {
    QComboBox* c = Combo();
    return c ? c->count() : 0;
}

int CComboBox::GetCurSel() const {
    QComboBox* c = Combo();
    return c ? c->currentIndex() : CB_ERR;
}

int CComboBox::SetCurSel(int row) {
    QComboBox* c = Combo();
    if (!c) return CB_ERR;
    bool inRange = row >= 0 && row < c->count();
    // Any row outside 0 to count - 1 clears the selection: with three rows, row 5 sets index -1
    // and returns CB_ERR.
    c->setCurrentIndex(inRange ? row : -1);
    return inRange ? row : CB_ERR;
}

int CComboBox::AddString(const std::wstring& text) { return InsertString(-1, text); }

int CComboBox::InsertString(int index, const std::wstring& text) {
    QComboBox* c = Combo();
    // Valid indexes run from -1 to count: with three rows, both 3 and -1 append as row 3, while 4
    // fails.
    if (!c || index < -1 || index > c->count()) return CB_ERR;
    int row = index == -1 ? c->count() : index;
    // Inserting must not move the selection to the new row, nor change
    // an editable field's text.
    int current = c->currentIndex();
    QString keep = c->isEditable() ? c->currentText() : QString();
    QSignalBlocker block(c);
    c->insertItem(row, QString::fromStdWString(text));
    // Each new row starts with item data 0.
    c->setItemData(row, QVariant::fromValue<qulonglong>(0), kDataRole);
    // The toolkit can make a newly inserted row current; when nothing was selected before, the
    // selection is cleared again.
    if (current == -1) c->setCurrentIndex(-1);
    if (c->isEditable()) c->setEditText(keep);
    return row;
}

int CComboBox::DeleteString(int row) {
    QComboBox* c = Combo();
    if (!c || row < 0 || row >= c->count()) return CB_ERR;
    // OnDeleteItem runs while the row still exists, so a subclass can free its data; the returned
    // count is taken after the removal.
    uintptr_t data = GetItemData(row);
    OnDeleteItem(row, data);
    QSignalBlocker block(c);
    c->removeItem(row);
    return c->count();
}

void CComboBox::ResetContent() {
    QComboBox* c = Combo();
    if (!c) return;
    // Each row's data goes to OnDeleteItem, from the last row to the first, before all rows are
    // cleared in one step.
    for (int row = c->count() - 1; row >= 0; --row) OnDeleteItem(row, GetItemData(row));
    QSignalBlocker block(c);
    c->clear();
}

std::wstring CComboBox::GetLBText(int row) const {
    QComboBox* c = Combo();
    if (!c || row < 0 || row >= c->count()) return {};
    return c->itemText(row).toStdWString();
}

uintptr_t CComboBox::GetItemData(int row) const {
    QComboBox* c = Combo();
    if (!c || row < 0 || row >= c->count()) return 0;
    return uintptr_t(c->itemData(row, kDataRole).toULongLong());
}

int CComboBox::SetItemData(int row, uintptr_t data) {
    QComboBox* c = Combo();
    if (!c || row < 0 || row >= c->count()) return CB_ERR;
    c->setItemData(row, QVariant::fromValue<qulonglong>(data), kDataRole);
    return 0;
}

int CComboBox::SetItemHeight(int row, int height) {
    QComboBox* c = Combo();
    // A non-positive height fails even for row -1; a valid height for row -1 is accepted and
    // ignored.
    if (!c || height <= 0) return CB_ERR;
    if (row == -1) return 0;
    if (row < 0 || row >= c->count()) return CB_ERR;
    // The delegate's sizeHint reads this role for the row's height in the open list.
    c->setItemData(row, height, kHeightRole);
    return 0;
}

int CComboBox::GetItemHeight(int row) const {
    QComboBox* c = Combo();
    if (!c) return CB_ERR;
    // Row -1 reports the widget's own height; a row with no height set reports the font's line
    // height.
    if (row == -1) return c->height();
    if (row < 0 || row >= c->count()) return CB_ERR;
    QVariant h = c->itemData(row, kHeightRole);
    return h.isValid() ? h.toInt() : QFontMetrics(c->font()).height();
}

void CComboBox::SetRowSelectable(int row, bool selectable) {
    QStandardItemModel* m = ModelOf(Combo());
    if (!m || row < 0 || row >= m->rowCount()) return;
    QStandardItem* item = m->item(row);
    // Enabled and selectable are set or cleared together, while IsRowSelectable reads back only
    // the enabled flag.
    Qt::ItemFlags f = item->flags();
    if (selectable)
        f |= Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    else
        f &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setFlags(f);
}

bool CComboBox::IsRowSelectable(int row) const {
    QStandardItemModel* m = ModelOf(Combo());
    if (!m || row < 0 || row >= m->rowCount()) return false;
    return (m->item(row)->flags() & Qt::ItemIsEnabled) != 0;
}

bool CComboBox::GetDroppedState() const {
    QComboBox* c = Combo();
    return c && c->view() && c->view()->isVisible();
}

void CComboBox::ShowDropDown(bool show) {
    QComboBox* c = Combo();
    if (!c) return;
    if (show)
        c->showPopup();
    else
        c->hidePopup();
}

void CComboBox::InvalidateList() {
    QComboBox* c = Combo();
    if (c && c->view() && c->view()->isVisible()) c->view()->viewport()->update();
}

void CComboBox::Choose(int row) {
    // Also rejects rows out of range, since IsRowSelectable is false for them.
    if (!IsRowSelectable(row)) return;
    HWND self = m_hWnd;
    {
        // The selection is set with signals blocked, so the widget emits no index-change signal
        // for it; OnSelEndOk and CBN_SELENDOK follow.
        QSignalBlocker block(Combo());
        SetCurSel(row);
    }
    OnSelEndOk();
    // If OnSelEndOk destroyed the control, the parent is not told.
    if (!IsWindow(self)) return;
    if (CWnd* parent = GetParent())
        parent->WindowProc(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), CBN_SELENDOK), LPARAM(self));
}

QImage CComboBox::RenderListRow(int row, int width, bool selected) {
    // GetItemHeight gives CB_ERR (-1) for a bad row, and the clamp to 1 keeps the image non-empty.
    int height = std::max(1, GetItemHeight(row));
    QImage image(width, height, QImage::Format_RGB32);
    // The row is painted on white, so a combo whose DrawItem draws nothing yields a blank white
    // row.
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(DefaultGuiFont());
    CDC dc(&painter);
    DRAWITEMSTRUCT dis;
    dis.pDC = &dc;
    dis.itemID = row;
    dis.itemData = GetItemData(row);
    dis.rcItem = CRect(0, 0, width, height);
    if (selected) dis.itemState |= ODS_SELECTED;
    DrawItem(&dis);
    // Ending the painter finishes the drawing into the image before it is returned.
    painter.end();
    return image;
}

QImage CComboBox::RenderField() {
    QWidget* w = GetWidget();
    // An empty image when no widget is attached.
    return w ? w->grab().toImage() : QImage();
}
