/*
 * Builds the layer's list view on a QTreeWidget and its rich edit on a QTextEdit, and keeps the
 * table of factories through which dialog templates make controls by class name. Each control's
 * widget is a Hooked subclass, so its events pass through the layer's hook to the CWnd first.
 * Every accessor finds the widget again through GetWidget and does nothing, or returns an empty
 * value, when there is none. List clicks go back to the CListCtrl and reach the parent as
 * WM_COMMAND.
 */
#include "ui/platform/ListControls.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidget>
#include <map>

#include "ui/platform/ControlClasses.h"
#include "ui/platform/Dialog.h"
#include "ui/platform/SysColors.h"

namespace {

// A function-local static is built on its first call, so a registration made at any time, static
// initialisation included, finds the map ready.
std::map<std::wstring, ControlFactory>& Classes() {
    static std::map<std::wstring, ControlFactory> classes;
    return classes;
}

// A Qt widget carrying the layer's hook, so its CWnd gets its messages and
// loses its handle when the widget dies.
template <class W>
class Hooked : public W {
public:
    explicit Hooked(QWidget* parent) : W(parent), hook(this) {
        this->setProperty("larkmoorHook", QVariant::fromValue<void*>(&hook));
    }
    CLayerWidgetHook hook;

protected:
    // The hook sees each event first; when it reports the event handled, the Qt widget's own
    // handler does not run.
    bool event(QEvent* e) override { return hook.Event(e) || W::event(e); }
};

// The geometry is set before any show, and a control without WS_VISIBLE stays hidden.
void Place(QWidget* w, const CRect& r, DWORD style) {
    w->setGeometry(r.left, r.top, r.Width(), r.Height());
    if (style & WS_VISIBLE) w->show();
}

// WM_COMMAND carries the control id in the low word and the notification code in the high word of
// wParam, with the sender's handle as lParam; a control without a parent notifies no one.
void Notify(CWnd* self, UINT code) {
    HWND h = self->m_hWnd;
    if (CWnd* parent = self->GetParent())
        parent->WindowProc(WM_COMMAND, MAKEWPARAM(self->GetDlgCtrlID(), code), LPARAM(h));
}

QColor ToColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

}  // namespace

void RegisterControlClass(const std::wstring& cls, ControlFactory factory) {
    Classes()[cls] = std::move(factory);
}

const ControlFactory* FindControlClass(const std::wstring& cls) {
    auto it = Classes().find(cls);
    return it == Classes().end() ? nullptr : &it->second;
}

// ---- list view -------------------------------------------------------------

static QTreeWidget* Tree(const CWnd* w) { return qobject_cast<QTreeWidget*>(w->GetWidget()); }

void CListCtrl::Create(DWORD style, const CRect& r, CWnd* parent, int id) {
    auto* w = new Hooked<QTreeWidget>(ClientWidgetOf(parent));
    w->setFont(DefaultGuiFont());
    w->setRootIsDecorated(false);
    // Starts with no columns, so InsertColumn builds the header from nothing.
    w->setColumnCount(0);
    w->setSelectionBehavior(QAbstractItemView::SelectRows);
    w->setSelectionMode(QAbstractItemView::SingleSelection);
    // Grid lines and a full-row selection. Once a style sheet styles the
    // items, it must style the selected ones too, or they paint blank.
    const QColor highlight = ToColor(GetSysColor(COLOR_HIGHLIGHT));
    const QColor highlightText = ToColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
    w->setStyleSheet(
        QString("QTreeView::item { border-right: 1px solid #d8d8d8; border-bottom: 1px solid #d8d8d8; }"
                "QTreeView::item:selected { background: %1; color: %2; }")
            .arg(highlight.name(), highlightText.name()));
    AttachWidget(w, style, id);
    // The handler holds only the widget and finds its CListCtrl through the hook at click time; a
    // widget without a hook, or whose owner is not a CListCtrl, ignores the click.
    auto click = [w](QTreeWidgetItem* item, bool dbl) {
        CLayerWidgetHook* h = HookOf(w);
        if (auto* list = h ? dynamic_cast<CListCtrl*>(h->owner) : nullptr)
            list->ClickRow(w->indexOfTopLevelItem(item), dbl);
    };
    QObject::connect(w, &QTreeWidget::itemClicked, w,
                     [click](QTreeWidgetItem* item, int) { click(item, false); });
    QObject::connect(w, &QTreeWidget::itemDoubleClicked, w,
                     [click](QTreeWidgetItem* item, int) { click(item, true); });
    Place(w, r, style);
}

void CListCtrl::InsertColumn(int column, const std::wstring& heading, int width) {
    QTreeWidget* t = Tree(this);
    if (!t) return;
    QStringList labels;
    for (int i = 0; i < t->columnCount(); ++i) labels << t->headerItem()->text(i);
    // The header is rebuilt from the current labels; a column past the end is appended, e.g.
    // column 5 in a two-column list becomes the third.
    labels.insert(std::min<int>(column, labels.size()), QString::fromStdWString(heading));
    t->setColumnCount(labels.size());
    t->setHeaderLabels(labels);
    t->setColumnWidth(column, width);
}

void CListCtrl::FitColumnsToWidth() {
    QTreeWidget* t = Tree(this);
    if (!t || t->columnCount() == 0) return;
    // The room inside the frame, less a vertical scroll bar that rows may
    // bring: the widths shrink in proportion, none below a few pixels.
    int room =
        t->width() - 2 * t->frameWidth() - t->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, t);
    int total = 0;
    for (int i = 0; i < t->columnCount(); ++i) total += t->columnWidth(i);
    // Columns that already fit, or a list too narrow to leave any room, are left alone.
    if (total <= room || room <= 0) return;
    int used = 0;
    for (int i = 0; i < t->columnCount(); ++i) {
        // Each column keeps its share of the room and the last takes what is left, so rounding
        // losses land there: widths 200 and 150 in 280 pixels become 160 and 120.
        int w = i + 1 == t->columnCount() ? room - used : t->columnWidth(i) * room / total;
        w = std::max(w, 8);
        t->setColumnWidth(i, w);
        used += w;
    }
}

int CListCtrl::InsertItem(int row, const std::wstring& text) {
    QTreeWidget* t = Tree(this);
    if (!t) return -1;
    // A negative row inserts at the top and any row past the count appends; the returned row is
    // where the item went.
    row = std::clamp(row, 0, t->topLevelItemCount());
    auto* item = new QTreeWidgetItem();
    item->setText(0, QString::fromStdWString(text));
    t->insertTopLevelItem(row, item);
    return row;
}

void CListCtrl::SetItemText(int row, int column, const std::wstring& text) {
    QTreeWidget* t = Tree(this);
    if (t && t->topLevelItem(row)) t->topLevelItem(row)->setText(column, QString::fromStdWString(text));
}

std::wstring CListCtrl::GetItemText(int row, int column) const {
    QTreeWidget* t = Tree(this);
    return t && t->topLevelItem(row) ? t->topLevelItem(row)->text(column).toStdWString() : std::wstring();
}

// The value is kept in column 0 under Qt::UserRole as a 64-bit integer; a row that does not exist
// is ignored here, and GetItemData gives 0 for it.
void CListCtrl::SetItemData(int row, uintptr_t data) {
    QTreeWidget* t = Tree(this);
    if (t && t->topLevelItem(row))
        t->topLevelItem(row)->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(data));
}

uintptr_t CListCtrl::GetItemData(int row) const {
    QTreeWidget* t = Tree(this);
    return t && t->topLevelItem(row) ? uintptr_t(t->topLevelItem(row)->data(0, Qt::UserRole).toULongLong())
                                     : 0;
}

void CListCtrl::DeleteAllItems() {
    if (QTreeWidget* t = Tree(this)) t->clear();
}

int CListCtrl::GetItemCount() const { return Tree(this) ? Tree(this)->topLevelItemCount() : 0; }

int CListCtrl::GetColumnCount() const { return Tree(this) ? Tree(this)->columnCount() : 0; }

int CListCtrl::GetSelectedRow() const {
    QTreeWidget* t = Tree(this);
    if (!t) return -1;
    QList<QTreeWidgetItem*> items = t->selectedItems();
    // Selection is single, so the first selected item is the only one.
    return items.isEmpty() ? -1 : t->indexOfTopLevelItem(items.first());
}

int CListCtrl::GetSelectedCount() const { return Tree(this) ? int(Tree(this)->selectedItems().size()) : 0; }

void CListCtrl::SelectRow(int row) {
    QTreeWidget* t = Tree(this);
    if (!t) return;
    t->clearSelection();
    if (QTreeWidgetItem* item = t->topLevelItem(row)) item->setSelected(true);
}

void CListCtrl::ClickRow(int row, bool doubleClick) {
    // The selection changes before the parent is told, so its handler reads the clicked row
    // through GetSelectedRow; -1 clears it.
    SelectRow(row);
    Notify(this, doubleClick ? NM_DBLCLK : NM_CLICK);
}

// ---- rich edit -------------------------------------------------------------

static QTextEdit* Text(const CWnd* w) { return qobject_cast<QTextEdit*>(w->GetWidget()); }

void CRichEditCtrl::Create(DWORD style, const CRect& r, CWnd* parent, int id) {
    auto* w = new Hooked<QTextEdit>(ClientWidgetOf(parent));
    w->setFont(DefaultGuiFont());
    w->setReadOnly((style & ES_READONLY) != 0);
    w->setLineWrapMode(QTextEdit::WidgetWidth);
    AttachWidget(w, style, id);
    Place(w, r, style);
}

void CRichEditCtrl::AppendColored(const std::wstring& text, COLORREF color) {
    QTextEdit* t = Text(this);
    if (!t) return;  // the window is gone: the text is dropped
    QTextCursor c(t->document());
    c.movePosition(QTextCursor::End);
    QTextCharFormat f;
    f.setForeground(ToColor(color));
    std::wstring plain = text;
    // Each \r\n loses its carriage return; the next search starts at the same index, now the
    // newline, so a\r\n\r\nb becomes a\n\nb.
    for (size_t i = plain.find(L"\r\n"); i != std::wstring::npos; i = plain.find(L"\r\n", i))
        plain.erase(i, 1);
    c.insertText(QString::fromStdWString(plain), f);
    t->verticalScrollBar()->setValue(t->verticalScrollBar()->maximum());
}

void CRichEditCtrl::SetPlainText(const std::wstring& text) {
    if (QTextEdit* t = Text(this)) t->setPlainText(QString::fromStdWString(text));
}

std::wstring CRichEditCtrl::GetPlainText() const {
    QTextEdit* t = Text(this);
    return t ? t->toPlainText().toStdWString() : std::wstring();
}

std::vector<std::pair<std::wstring, COLORREF>> CRichEditCtrl::GetRuns() const {
    std::vector<std::pair<std::wstring, COLORREF>> runs;
    QTextEdit* t = Text(this);
    if (!t) return runs;
    for (QTextBlock b = t->document()->begin(); b.isValid(); b = b.next()) {
        // Blocks are separated by a \n run recorded in black, whatever colour the text around it
        // has.
        if (b != t->document()->begin()) runs.push_back({L"\n", RGB(0, 0, 0)});
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            QTextFragment f = it.fragment();
            QColor c = f.charFormat().foreground().color();
            // A fragment is a stretch of one character format, hence one colour; the alpha channel
            // is dropped.
            runs.push_back({f.text().toStdWString(), RGB(c.red(), c.green(), c.blue())});
        }
    }
    return runs;
}

void CRichEditCtrl::SetTextFont(const std::wstring& face, int pointSize) {
    if (QTextEdit* t = Text(this)) t->setFont(QFont(QString::fromStdWString(face), pointSize));
}

void RegisterListControlClasses() {
    // Assignment into the map replaces an earlier factory of the same class, so calling this again
    // only registers the same three again.
    RegisterControlClass(L"COMBOBOX", [](DWORD style, const CRect& r, CDialog* d, int id, const wchar_t*) {
        auto c = std::make_unique<CComboBox>();
        c->Create(style, r, d, id);
        return std::unique_ptr<CWnd>(std::move(c));
    });
    RegisterControlClass(L"SysListView32",
                         [](DWORD style, const CRect& r, CDialog* d, int id, const wchar_t*) {
                             auto c = std::make_unique<CListCtrl>();
                             c->Create(style, r, d, id);
                             return std::unique_ptr<CWnd>(std::move(c));
                         });
    RegisterControlClass(L"RICHEDIT50W",
                         [](DWORD style, const CRect& r, CDialog* d, int id, const wchar_t* text) {
                             auto c = std::make_unique<CRichEditCtrl>();
                             c->Create(style, r, d, id);
                             // The template's text, when given, becomes the control's first plain
                             // contents.
                             if (text) c->SetPlainText(text);
                             return std::unique_ptr<CWnd>(std::move(c));
                         });
}
