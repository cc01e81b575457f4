#pragma once
// Version comparison of the update library: dotted parts compared one by one
// as integers from the left, the shorter text padded with parts "0", so
// 1.2.0 equals 1.2, 1.10 is newer than 1.9 and 1.1.15 older than 1.2.0.
// Where every part is a single digit this is the same order as weighing the
// parts by powers of ten; with larger parts that weighing let an older
// installer pass for a newer one.
//
// Texts equal byte for byte are not newer. A part is read like atoi (white
// space, sign, digits up to the first other character: "3beta" is 3). A part
// without digits or outside the 32-bit range makes the comparison "not
// newer", whatever the other parts say.

namespace casswin {

// True when `offered` is newer than `current`. Null reads as "".
bool IsNewerVersion(const char* current, const char* offered);

}  // namespace casswin
