#pragma once
// Version comparison of the update library: dotted parts weighed by powers
// of ten from the right, so 1.2.10 equals 1.3.0 and 2.0 equals 1.10.
//
// Texts equal byte for byte are not newer. A part is read like atoi (white
// space, sign, digits up to the first other character: "3beta" is 3). A part
// without digits, a part outside the 32-bit range, or a weighted part
// outside it makes the comparison "not newer", whatever the other parts say.

namespace casswin {

// True when `offered` is newer than `current`. Null reads as "".
bool IsNewerVersion(const char* current, const char* offered);

}  // namespace casswin
