#include "ui/NodeTestLayout.h"

#include <cwchar>

CRect PlaceBesideRect(int screenWidth, const CRect& other, const CRect& own) {
    // Measured from the other window's right edge, not its width, so a main
    // window away from the left edge cannot push us off the screen.
    int left = other.right + own.Width() > screenWidth ? screenWidth - own.Width() : other.right;
    return CRect(left, other.top, left + own.Width(), other.top + own.Height());
}

std::wstring TestTimePrefix(const std::tm& local) {
    wchar_t buffer[100];
    std::wcsftime(buffer, 100, L"[%M:%S]  ", &local);
    return buffer;
}

COLORREF TestLevelColor(int level) {
    if (level == 2) return RGB(0, 200, 0);
    if (level == 3) return RGB(255, 0, 0);
    return RGB(0, 0, 0);
}
