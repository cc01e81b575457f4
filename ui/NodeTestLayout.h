// Placement and line format of the node test window, apart from its widgets.
#pragma once

#include <ctime>
#include <string>

#include "ui/platform/WinTypes.h"

// Where the test window goes beside `other`: at its right edge, or against
// the screen's right edge when it would not fit there. Top = other's top;
// the window keeps its size.
CRect PlaceBesideRect(int screenWidth, const CRect& other, const CRect& own);

// "[mm:ss]  " of a local time.
std::wstring TestTimePrefix(const std::tm& local);

// 1 black, 2 green (0,200,0), 3 red, others black.
COLORREF TestLevelColor(int level);
