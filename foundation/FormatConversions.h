// Whether a translation may stand in for its message id as a printf format.
// The catalogue is data that can come from anywhere a language setting
// points; its texts become formats. A translation that reads an argument
// the caller did not pass (one %s too many), reads one as another type (%d
// for %s, %p) or writes through one (%n) would have printf read or write
// the process's memory, so it is used only when it takes exactly the
// arguments its message id takes.
#pragma once

// True when `translation` takes the same printf arguments as `msgid`: the
// same type at every argument number, positional conversions ("%2$s")
// counted by their number and a '*' width or precision as an int. Flags,
// widths and precisions may differ; "%d" and "%i" are alike, as are the
// unsigned conversions (glibc's %b and %B too) and the floating ones, but
// the length modifier must match (glibc's "q" is "ll" and "Z" is "z"); %C
// is %lc, %S is %ls, and %m reads no argument. A translation with %n, or
// with a conversion that cannot be read, never fits. A message id that is
// no printf format (Qt's "%1" markers, "%1MB") fits a translation whose
// conversions all stand in the message id as written, each at most as often
// (an identical translation, one that takes no argument); a letter after
// '%' that is no conversion of glibc's is taken to read an argument, so a
// translation may not bring in one of its own.
bool TranslationFitsFormat(const char* msgid, const char* translation);
