/*
 * Keeps an owner-drawn combo's rows grouped under header rows. Headers are registered once into
 * headers_, and their index is the group index. A header is inserted into the widget only when its
 * group gets its first row, and it is removed again when the group's last row goes. Each row's
 * item data points at its item object. rows_ owns the non-header objects, and OnDeleteItem frees
 * an object when the widget deletes its row.
 */
#include "ui/GroupComboBox.h"

#include <QCollator>
#include <QFontMetrics>
#include <iterator>

namespace {

// Only the bold flag reaches the font: weight 700 and above is bold, anything lower is regular.
QFont DialogFont(int weight) {
    QFont f = DefaultGuiFont(weight >= 700);
    return f;
}

}  // namespace

QSize CGroupComboBoxItem::Measure() const {
    QFontMetrics fm(DialogFont(400));
    QSize s(fm.horizontalAdvance(QString::fromStdWString(text)), fm.height());
    // Adds 26 px to the text width; the height is the font height, but never under 16.
    return QSize(s.width() + 26, std::max(16, s.height()));
}

// With length 3, "Tokyo" and "tok" compare equal. The collator's result is clamped to -1, 0 or 1.
int CompareCaption(const CGroupComboBoxItem& row, const std::wstring& text, int length) {
    QString a = QString::fromStdWString(row.text);
    QString b = QString::fromStdWString(text);
    if (length >= 0) {
        a = a.left(length);
        b = b.left(length);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    int r = collator.compare(a, b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

CGroupComboBoxHeader::CGroupComboBoxHeader(const std::wstring& caption, bool sorted)
    : CGroupComboBoxItem(caption, nullptr, nullptr, true), sorted(sorted) {
    // Only sorted headers get a comparator, so AddGroupItem appends rows of unsorted groups in
    // arrival order.
    if (sorted) comparator = std::make_unique<CComboBoxItemCompare>();
}

void CGroupComboBoxHeader::Draw(CDC& dc, const DRAWITEMSTRUCT& request) {
    CRect r = request.rcItem;
    dc.FillSolidRect(r, RGB(214, 232, 254));
    QFont old = dc.Painter()->font();
    dc.SelectFont(DialogFont(700));
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(0, 0, 0));
    dc.DrawText(text, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    dc.SelectFont(old);
}

QSize CGroupComboBoxHeader::Measure() const {
    QFontMetrics fm(DialogFont(700));
    // The header is twice the font's height, and 8 px wider than its bold text.
    return QSize(fm.horizontalAdvance(QString::fromStdWString(text)) + 8, fm.height() * 2);
}

CGroupComboBox::~CGroupComboBox() {
    // The widget (when still there) lets go of the rows before rows_ frees them.
    if (Combo()) {
        QSignalBlocker block(Combo());
        Combo()->clear();
    }
}

int CGroupComboBox::AddGroupHeader(CGroupComboBoxHeader* header) {
    headers_.emplace_back(header);
    // A header's row holds its index in headers_, not a widget row; RenumberRows skips headers, so
    // this value stays.
    header->row = int(headers_.size()) - 1;
    return header->row;
}

int CGroupComboBox::FindGroup(const std::wstring& text) const {
    QString wanted = QString::fromStdWString(text);
    for (size_t i = 0; i < headers_.size(); ++i)
        if (QString::fromStdWString(headers_[i]->text).compare(wanted, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

int CGroupComboBox::RowOf(const CGroupComboBoxItem* item) const {
    for (int row = 0; row < GetCount(); ++row)
        if (GetRowItem(row) == item) return row;
    return -1;
}

void CGroupComboBox::RenumberRows() {
    for (int row = 0; row < GetCount(); ++row)
        if (CGroupComboBoxItem* item = GetRowItem(row); item && !item->isHeader) item->row = row;
}

int CGroupComboBox::AddGroupItem(CGroupComboBoxItem* item, int groupIndex) {
    std::unique_ptr<CGroupComboBoxItem> owned(item);
    // The item is already owned, so a refused item is deleted on return and the caller must not
    // touch it after CB_ERR.
    if (groupIndex < 0 || groupIndex >= int(headers_.size()) || !Combo()) return CB_ERR;
    CGroupComboBoxHeader* h = headers_[size_t(groupIndex)].get();
    item->header = h;
    int headerRow = RowOf(h);
    if (headerRow < 0) {
        // Groups show in registration order: before the first shown header
        // registered after this one, else at the end.
        headerRow = GetCount();
        for (size_t later = size_t(groupIndex) + 1; later < headers_.size(); ++later) {
            int r = RowOf(headers_[later].get());
            if (r >= 0) {
                headerRow = r;
                break;
            }
        }
        if (InsertString(headerRow, h->text) == CB_ERR) return CB_ERR;
        SetItemDataPtr(headerRow, h);
        SetRowSelectable(headerRow, false);
    }
    // The group's rows run from under its header to the next header or the end of the list.
    int first = headerRow + 1;
    int end = first;
    while (end < GetCount() && !GetRowItem(end)->isHeader) ++end;
    int position = end;
    // This is a lower-bound search, so the item goes before the first row that is not less than
    // it. With rows "a","c" at 1..2: mid 2 ("c") gives hi=2, mid 1 ("a") gives lo=2, so "b" goes
    // to row 2.
    if (h->sorted && h->comparator) {
        int lo = first, hi = end;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (h->comparator->Compare(*GetRowItem(mid), *item) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        position = lo;
    }
    int row = InsertString(position, item->text);
    if (row == CB_ERR) return CB_ERR;
    SetItemDataPtr(row, item);
    // rows_ takes ownership only once the widget holds the row.
    rows_.push_back(std::move(owned));
    // An insertion shifts every row below it, so all item rows are renumbered.
    RenumberRows();
    return row;
}

// After the delete, `row` names the following row. When that is past the end or is a header, and
// the row above is a header, the group is empty and its header goes too.
void CGroupComboBox::DeleteRow(int row) {
    if (DeleteString(row) == CB_ERR) return;
    CGroupComboBoxItem* at = GetRowItem(row);
    if (!(row < GetCount() && at && !at->isHeader)) {
        CGroupComboBoxItem* above = GetRowItem(row - 1);
        if (above && above->isHeader) DeleteString(row - 1);
    }
    RenumberRows();
}

int CGroupComboBox::GetFirstSelectableRow() const { return GetNextSelectableRow(-1); }

int CGroupComboBox::GetNextSelectableRow(int row) const {
    for (int r = row + 1; r < GetCount(); ++r)
        if (CGroupComboBoxItem* item = GetRowItem(r); item && !item->isHeader) return r;
    return -1;
}

int CGroupComboBox::GetPrevSelectableRow(int row) const {
    // Starting at min(row, count) - 1 and stopping above 0 means row 0 is never returned. When the
    // combo is filled through AddGroupItem, row 0 is always a header.
    for (int r = std::min(row, GetCount()) - 1; r > 0; --r)
        if (CGroupComboBoxItem* item = GetRowItem(r); item && !item->isHeader) return r;
    return -1;
}

CGroupComboBoxItem* CGroupComboBox::GetRowItem(int row) const {
    if (row < 0 || row >= GetCount()) return nullptr;
    // Every row's item data is taken to be a CGroupComboBoxItem.
    return static_cast<CGroupComboBoxItem*>(GetItemDataPtr(row));
}

void CGroupComboBox::DrawItem(DRAWITEMSTRUCT* dis) {
    CGroupComboBoxItem* item = GetRowItem(dis->itemID);
    if (dis->itemID < 0 || !item) return;
    // Open-list rows draw themselves, while the closed field is painted grey with the row's plain
    // text.
    if (!(dis->itemState & ODS_COMBOBOXEDIT)) {
        item->Draw(*dis->pDC, *dis);
        return;
    }
    CDC& dc = *dis->pDC;
    dc.FillSolidRect(dis->rcItem, RGB(100, 100, 100));
    dc.SetBkMode(TRANSPARENT);
    CRect r = dis->rcItem;
    dc.DrawText(item->text, &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

void CGroupComboBox::OnDeleteItem(int, uintptr_t data) {
    auto* item = reinterpret_cast<CGroupComboBoxItem*>(data);
    // Headers belong to headers_ and outlive their rows, so only item rows are freed here.
    if (!item || item->isHeader) return;
    // Rows usually go from the end (refills), so look from there.
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
        if (it->get() == item) {
            // std::next(it).base() is the forward iterator to the same element, and erasing the
            // unique_ptr deletes the row object.
            rows_.erase(std::next(it).base());
            return;
        }
    }
}
