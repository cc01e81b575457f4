/*
 * Writes a crash report and a binary dump when the platform layer reports a fatal signal.
 * InstallCrashHandler gathers everything that needs allocation (paths, user, system line, UTC
 * offset, processor count) into fixed buffers, then registers ReportCallback. At crash time
 * UnhandledExceptionReport runs once per process and builds one file stem for both files. It
 * writes a UTF-16 text report (headline, system, registers, stack, modules) through Piece and
 * ReportBuffer, then a dump of siginfo, ucontext, the maps text and the raw stack. The crash path
 * builds text in fixed or static buffers, writes through raw descriptors, and rereads
 * /proc/self/maps for each section that needs it.
 */
#include "foundation/CrashReporter.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/TextHelpers.h"
#include "platform/files/ProcessPaths.h"
#include "platform/files/WriteAll.h"

namespace {

// ---- state gathered at installation -----------------------------------------

std::atomic<int> gOneShot{1};
// Stays "Unknown" when the executable's path comes back empty; GetProductVersionText compares
// paths against it.
char gExePath[PATH_MAX] = "Unknown";
// Reports go to its "log" subfolder; set by SetCrashReportFolder, else filled from the
// executable's folder at installation.
char gFolder[PATH_MAX] = "";
// The build's version until start-up names another.
#ifndef LARKMOOR_VERSION
#define LARKMOOR_VERSION "Unknown"
#endif
// At most 29 characters; it opens every report's file name.
char gVersion[30] = LARKMOOR_VERSION;
char gUser[256] = "Unknown";
char gSystem[400] = "Unknown";
long gGmtOffset = 0;  // seconds east of UTC at installation
long gProcessors = 1;

// Truncates to size - 1 characters and always terminates, so size must be at least one.
void CopyText(char* out, size_t size, const char* text) {
    size_t n = strlen(text);
    if (n >= size) n = size - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

// ---- async-signal-safe text building -----------------------------------------

// One piece of the report, at most 1024 characters (longer pieces are cut).
class Piece {
public:
    // Characters beyond the piece's 1024 are dropped without notice, here and in every other
    // appender.
    Piece& S(const char* s) {
        while (*s && n_ < kMax) text_[n_++] = *s++;
        return *this;
    }
    Piece& C(char c) {
        if (n_ < kMax) text_[n_++] = c;
        return *this;
    }
    // Width pads with spaces to at least that many characters, in front or, with left, behind:
    // D(42, 5) gives "   42", D(42, 5, true) "42   ".
    Piece& D(long long v, int width = 0, bool left = false) {
        char digits[24];
        int k = 0;
        // Negating in unsigned arithmetic keeps the most negative value correct.
        unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        do {
            digits[k++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) digits[k++] = '-';
        int pad = width > k ? width - k : 0;
        if (!left)
            for (int i = 0; i < pad; ++i) C(' ');
        while (k) C(digits[--k]);
        if (left)
            for (int i = 0; i < pad; ++i) C(' ');
        return *this;
    }
    // The value is taken as unsigned, so callers pass non-negative numbers.
    Piece& Z(long long v, int width) {  // zero-padded decimal
        char digits[24];
        int k = 0;
        unsigned long long u = (unsigned long long)v;
        do {
            digits[k++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        for (int i = k; i < width; ++i) C('0');
        while (k) C(digits[--k]);
        return *this;
    }
    // Width is a minimum only: X(0x7ffd12345678, 8) prints all 12 digits.
    Piece& X(unsigned long long v, int width) {  // lower-case hex, zero-padded
        static const char hex[] = "0123456789abcdef";
        char digits[20];
        int k = 0;
        do {
            digits[k++] = hex[v & 15];
            v >>= 4;
        } while (v);
        for (int i = k; i < width; ++i) C('0');
        while (k) C(digits[--k]);
        return *this;
    }
    const char* data() const { return text_; }
    size_t size() const { return n_; }

private:
    static constexpr size_t kMax = 1024;
    char text_[kMax];
    size_t n_ = 0;
};

// The report buffer: UTF-16 units, written out when more than 7168 units
// are pending before a piece is added, and at the end.
class ReportBuffer {
public:
    explicit ReportBuffer(int fd) : fd_(fd) {}
    // Decodes the piece's UTF-8 into UTF-16 units; a malformed sequence costs one "?" and one
    // byte.
    void Add(const Piece& p) {
        if (count_ > 7168) Flush();
        const unsigned char* s = reinterpret_cast<const unsigned char*>(p.data());
        size_t n = p.size();
        for (size_t i = 0; i < n;) {
            uint32_t cp = s[i];
            // The lead byte gives the count of continuation bytes: 0xxxxxxx none, 110xxxxx one,
            // 1110xxxx two, 11110xxx three; anything else is -1.
            int extra = cp < 0x80 ? 0 : (cp >> 5) == 6 ? 1 : (cp >> 4) == 14 ? 2 : (cp >> 3) == 30 ? 3 : -1;
            // A sequence running past the piece's end becomes "?": a lone 0xC3 as the last byte
            // has i + 1 >= n. For ASCII the bound is n + 1, which i never reaches.
            if (extra < 0 || i + size_t(extra) >= n + (extra ? 0 : 1)) {
                cp = '?';
                extra = 0;
            } else if (extra) {
                // 0x3F >> extra keeps the lead byte's payload bits (5, 4 or 3), then each
                // following byte adds its low 6 bits.
                cp &= 0x3F >> extra;
                for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (s[i + size_t(k)] & 0x3F);
            }
            i += size_t(extra) + 1;
            // Code points above the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600,
            // giving 0xD83D and 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                Put(uint16_t(0xD800 | (cp >> 10)));
                Put(uint16_t(0xDC00 | (cp & 0x3FF)));
            } else {
                Put(uint16_t(cp));
            }
        }
    }
    void Flush() {
        // Writes count_ * 2 bytes, the units pending.
        WriteAll(fd_, bytes_, count_ * 2);  // a report cut short is all a crash can leave
        count_ = 0;
    }

private:
    // Units go out low byte first; a full buffer is written before the next unit.
    void Put(uint16_t unit) {
        if (count_ >= kUnits) Flush();
        bytes_[count_ * 2] = char(unit & 0xFF);
        bytes_[count_ * 2 + 1] = char(unit >> 8);
        ++count_;
    }
    static constexpr size_t kUnits = 13738;
    int fd_;
    size_t count_ = 0;
    // With kUnits units of two bytes each the object is about 27 KB, which is why it lives in
    // static storage during a crash.
    char bytes_[kUnits * 2];
};

// Civil date from a C time plus the installation's offset.
struct Civil {
    int year, month, day, hour, minute, second;
};

Civil ToCivil(long long t) {
    t += gGmtOffset;
    // Floor division, so the second of the day stays in 0 to 86399: t = -1 gives days = -1 and
    // secs = 86399, the last second before the epoch's day.
    long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long long secs = t - days * 86400;
    // Howard Hinnant's days-to-civil.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = int(doy - (153 * mp + 2) / 5 + 1);
    // The algorithm counts months from March (mp 0 is March), so mp 10 and 11 are January and
    // February, which belong to the next year as counted here.
    c.month = int(mp < 10 ? mp + 3 : mp - 9);
    c.year = int(yoe + era * 400 + (c.month <= 2));
    c.hour = int(secs / 3600);
    c.minute = int(secs / 60 % 60);
    c.second = int(secs % 60);
    return c;
}

// "%d/%d/%d %02d:%02d:%02d" month/day/year, seconds at two-second resolution.
void AddTime(Piece& p, long long t) {
    Civil c = ToCivil(t);
    // Month and day print without padding and the time is zero-padded; hour 9, minute 5, second 37
    // print as 09:05:36.
    p.D(c.month)
        .C('/')
        .D(c.day)
        .C('/')
        .D(c.year)
        .C(' ')
        .Z(c.hour, 2)
        .C(':')
        .Z(c.minute, 2)
        .C(':')
        .Z(c.second & ~1, 2);
}

int CreateReportFile(const char* path) {
    // O_NOFOLLOW refuses a symlink in the last path part, O_TRUNC empties an old file of the same
    // name, O_SYNC makes each write reach the disk before it returns, and 0600 leaves the file to
    // its owner.
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_SYNC, 0600);
}

// Writes to standard error and discards the result.
void DebugOutput(const char* line) { (void)!write(2, line, strlen(line)); }

// ---- /proc/self/maps, read without allocating ---------------------------------

struct Mapping {
    uintptr_t start, end, offset;
    char path[PATH_MAX];
};

// Calls f(mapping) for each line; stops early when f returns false.
template <class F>
void ForEachMapping(F f) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Static buffers keep 12 KB off the crashing stack; ForEachMapping therefore must not be
    // entered again from inside f.
    static char chunk[8192];
    static char line[PATH_MAX + 256];
    size_t lineLen = 0;
    bool go = true;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && go; ++i) {
            if (chunk[i] != '\n') {
                // A longer line keeps its first sizeof line - 1 characters; the rest is skipped up
                // to the newline.
                if (lineLen < sizeof line - 1) line[lineLen++] = chunk[i];
                continue;
            }
            line[lineLen] = 0;
            lineLen = 0;
            Mapping m{};
            char* s = line;
            // Reads lower-case hex digits and leaves s on the first other character.
            auto hex = [&s]() {
                uintptr_t v = 0;
                for (;; ++s) {
                    char c = *s;
                    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                    if (d < 0) break;
                    v = v * 16 + uintptr_t(d);
                }
                return v;
            };
            m.start = hex();
            if (*s == '-') ++s;
            m.end = hex();
            while (*s == ' ') ++s;
            while (*s && *s != ' ') ++s;  // permissions
            while (*s == ' ') ++s;
            m.offset = hex();
            for (int field = 0; field < 2; ++field) {  // device, inode
                while (*s == ' ') ++s;
                while (*s && *s != ' ') ++s;
            }
            while (*s == ' ') ++s;
            // The path is the rest of the line: empty for anonymous mappings, and pseudo names
            // such as [stack] do not start with "/", which callers test for.
            CopyText(m.path, sizeof m.path, s);
            go = f(m);
        }
        if (!go) break;
    }
    close(fd);
}

const char* BaseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// ---- report sections -----------------------------------------------------------

void WriteSystem(ReportBuffer& out) {
    Piece p1;
    p1.S("Error occurred at ");
    AddTime(p1, time(nullptr));
    out.Add(p1.S(".\r\n"));
    out.Add(Piece().S(gExePath).S(", run by ").S(gUser).S(".\r\n"));
    out.Add(Piece().S("Operating system:  ").S(gSystem).S(".\r\n"));
    out.Add(Piece().D(gProcessors).S(" processor(s), type ").D(8664).S(".\r\n"));
    struct sysinfo si;
    // A failed sysinfo zeroes the figures, so every memory line prints 0 and the percentage below
    // falls back to 0.
    if (sysinfo(&si) != 0) memset(&si, 0, sizeof si);
    // Rounds up to whole MiB: mem_unit 1 and 1048577 units give 2.
    auto mb = [&](unsigned long long v) { return (long long)((v * si.mem_unit + (1 << 20) - 1) >> 20); };
    long long total = mb(si.totalram), freeRam = mb(si.freeram);
    out.Add(Piece().D(total ? (total - freeRam) * 100 / total : 0).S("% memory in use.\r\n"));
    out.Add(Piece().D(total).S(" MBytes physical memory.\r\n"));
    out.Add(Piece().D(freeRam).S(" MBytes physical memory free.\r\n"));
    out.Add(Piece().D(mb(si.totalswap)).S(" MBytes paging file.\r\n"));
    out.Add(Piece().D(mb(si.freeswap)).S(" MBytes paging file free.\r\n"));
    // User address space of x86-64: 128 TiB; in use: the mapped size.
    long long space = 128LL << 20;
    long long used = 0;
    ForEachMapping([&](const Mapping& m) {
        used += (long long)(m.end - m.start);
        return true;
    });
    out.Add(Piece().D(space).S(" MBytes user address space.\r\n"));
    out.Add(Piece().D(space - ((used + (1 << 20) - 1) >> 20)).S(" MBytes user address space free.\r\n"));
}

void WriteRegisters(ReportBuffer& out, const platform::CrashInfo& i) {
    out.Add(Piece().S("\r\n"));
    out.Add(Piece().S("Context:\r\n"));
    out.Add(Piece()
                .S("EDI:    0x")
                .X(i.edi, 8)
                .S("  ESI: 0x")
                .X(i.esi, 8)
                .S("  EAX:   0x")
                .X(i.eax, 8)
                .S("\r\n"));
    out.Add(Piece()
                .S("EBX:    0x")
                .X(i.ebx, 8)
                .S("  ECX: 0x")
                .X(i.ecx, 8)
                .S("  EDX:   0x")
                .X(i.edx, 8)
                .S("\r\n"));
    out.Add(
        Piece().S("EIP:    0x").X(i.eip, 8).S("  EBP: 0x").X(i.ebp, 8).S("  SegCs: 0x").X(i.cs, 8).S("\r\n"));
    out.Add(Piece()
                .S("EFlags: 0x")
                .X(i.eflags, 8)
                .S("  ESP: 0x")
                .X(i.esp, 8)
                .S("  SegSs: 0x")
                .X(i.ss, 8)
                .S("\r\n"));
    out.Add(Piece().S("\r\nBytes at CS:EIP:\r\n"));
    Piece bytes;
    for (int k = 0; k < 16; ++k) {
        uint8_t b;
        if (platform::ReadOwnMemory(i.eip + uintptr_t(k), &b, 1))
            bytes.X(b, 2).C(' ');
        else
            bytes.S("?? ");
    }
    out.Add(bytes);
}

// The top of the mapping that holds the stack pointer.
uintptr_t StackTop(uintptr_t sp) {
    // Stays 0 when no mapping holds sp, which WriteStack then treats as an empty stack.
    uintptr_t top = 0;
    ForEachMapping([&](const Mapping& m) {
        if (sp >= m.start && sp < m.end) {
            top = m.end;
            return false;
        }
        return true;
    });
    return top;
}

void WriteStack(ReportBuffer& out, uintptr_t sp) {
    out.Add(Piece().S("\r\n\r\nStack:\r\n"));
    uintptr_t top = StackTop(sp);
    if (top <= sp) return;
    // At most 3072 four-byte words, 12 KB, from the stack pointer upward.
    size_t words = (top - sp) / 4;
    if (words > 3072) words = 3072;
    for (size_t w = 0; w < words; w += 4) {
        // Four words per line, fewer on the last: 10 words give lines at words 0, 4 and 8, the
        // last holding 2.
        size_t inLine = words - w < 4 ? words - w : 4;
        uint8_t bytes[16];
        // The first unreadable line ends the dump with a note; lines already added stay.
        if (!platform::ReadOwnMemory(sp + w * 4, bytes, inLine * 4)) {
            out.Add(Piece().S("Exception encountered during stack dump.\r\n"));
            return;
        }
        Piece line;
        line.S("0x").X(sp + w * 4, 8).S(": ");
        for (size_t k = 0; k < inLine; ++k) {
            uint32_t v;
            memcpy(&v, bytes + k * 4, 4);
            line.X(v, 8).C(' ');
        }
        // Nine spaces per missing word (eight digits and a space) keep the character column
        // aligned.
        for (size_t k = inLine; k < 4; ++k) line.S("         ");
        for (size_t k = 0; k < inLine * 4; ++k)
            line.C(bytes[k] >= 32 && bytes[k] <= 126 ? char(bytes[k]) : '.');
        out.Add(line.S("\r\n"));
    }
}

void WriteModule(ReportBuffer& out, int number, const char* path, uintptr_t base, uintptr_t size) {
    struct stat st;
    // A failed stat zeroes the size and time printed.
    if (stat(path, &st) != 0) memset(&st, 0, sizeof st);
    out.Add(Piece().S("Module ").D(number).S("\r\n"));
    out.Add(Piece().S(path).S("\r\n"));
    out.Add(Piece().S("Image Base: 0x").X(base, 8).S("  Image Size: 0x").X(size, 8).S("\r\n"));
    // ELF images carry neither a checksum nor a link time stamp.
    out.Add(Piece().S("Checksum:   0x").X(0, 8).S("  Time Stamp: 0x").X(0, 8).S("\r\n"));
    Piece file;
    // Size left-aligned in ten characters.
    file.S("File Size:  ").D((long long)st.st_size, 10, true).S("  File Time:  ");
    AddTime(file, (long long)st.st_mtime);
    out.Add(file.S("\r\n"));
    out.Add(Piece().S("Version Information:\r\n"));
    out.Add(Piece().S("   Company:    \r\n"));
    out.Add(Piece().S("   Product:    \r\n"));
    out.Add(Piece().S("   FileDesc:   \r\n"));
    out.Add(Piece().S("   FileVer:    0.0.0.0\r\n"));
    out.Add(Piece().S("   ProdVer:    0.0.0.0\r\n"));
    out.Add(Piece().S("\r\n"));
}

// Groups /proc/self/maps into modules: a group starts at an offset-0 mapping with an absolute path
// and grows over following mappings of the same path; each finished group is printed if its first
// bytes read as ELF.
void WriteModules(ReportBuffer& out) {
    static char current[PATH_MAX];
    current[0] = 0;
    uintptr_t base = 0, end = 0;
    int number = 0;
    auto emit = [&]() {
        if (current[0] == '/') {
            char magic[4];
            // Only groups whose base begins with the ELF magic get a number, so the numbers count
            // printed modules only.
            if (platform::ReadOwnMemory(base, magic, 4) && memcmp(magic,
                                                                  "\x7f"
                                                                  "ELF",
                                                                  4) == 0)
                WriteModule(out, ++number, current, base, end - base);
        }
        current[0] = 0;
    };
    ForEachMapping([&](const Mapping& m) {
        // A later mapping of the same path at or past the group's end extends it; any other
        // mapping closes the group.
        if (current[0] && strcmp(m.path, current) == 0 && m.start >= end) {
            end = m.end;
            return true;
        }
        emit();
        if (m.path[0] == '/' && m.offset == 0) {
            CopyText(current, sizeof current, m.path);
            base = m.start;
            end = m.end;
        }
        return true;
    });
    // The last group is still open when the walk ends.
    emit();
}

uintptr_t ModuleOf(uintptr_t address, char* name, size_t size) {
    // "Unknown" stays when no mapping holds the address or the mapping has no absolute path;
    // otherwise the file's base name is written.
    CopyText(name, size, "Unknown");
    ForEachMapping([&](const Mapping& m) {
        if (address >= m.start && address < m.end) {
            if (m.path[0] == '/') CopyText(name, size, BaseName(m.path));
            return false;
        }
        return true;
    });
    return 0;
}

// ---- dump ------------------------------------------------------------------------

// A dump cut short is all a crashing process can leave: no write's result
// is looked at.
void WriteU32(int fd, uint32_t v) { WriteAll(fd, &v, 4); }

// A length written earlier, set to what really followed. A crashing
// process has no one to tell when this fails: the reader then meets a
// section shorter than its length, as with any dump cut short.
void PatchU32(int fd, uint32_t v, off_t at) { (void)!pwrite(fd, &v, 4, at); }

// Layout: an 8-byte tag, then signal, code and thread as 32-bit host-order values, then
// length-prefixed siginfo, ucontext, maps text and stack, the stack preceded by the 64-bit stack
// pointer.
void WriteDump(int fd, const platform::CrashInfo& info) {
    // The seven characters and their terminating NUL.
    WriteAll(fd, "LKDUMP1", 8);
    WriteU32(fd, uint32_t(info.signal));
    WriteU32(fd, info.code);
    WriteU32(fd, uint32_t(info.thread));
    // A null siginfo or context is written as length 0 with nothing after it.
    WriteU32(fd, info.siginfo ? uint32_t(sizeof(siginfo_t)) : 0);
    if (info.siginfo) WriteAll(fd, info.siginfo, sizeof(siginfo_t));
    WriteU32(fd, info.context ? uint32_t(sizeof(ucontext_t)) : 0);
    if (info.context) WriteAll(fd, info.context, sizeof(ucontext_t));

    // The maps text: its length first, so a reader can skip it.
    uint32_t mapsLength = 0;
    static char chunk[8192];
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    // The first pass only counts bytes, so the length can precede the text.
    for (ssize_t n; maps >= 0 && (n = read(maps, chunk, sizeof chunk)) > 0;) mapsLength += uint32_t(n);
    if (maps >= 0) close(maps);
    // The file may change between the two reads; the length written is the
    // length that follows.
    off_t lengthAt = lseek(fd, 0, SEEK_CUR);
    WriteU32(fd, mapsLength);
    uint32_t written = 0;
    maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    for (ssize_t n; maps >= 0 && (n = read(maps, chunk, sizeof chunk)) > 0;) {
        WriteAll(fd, chunk, size_t(n));
        written += uint32_t(n);
    }
    if (maps >= 0) close(maps);
    // When lseek failed there is no place to patch, and the first length stays.
    if (written != mapsLength && lengthAt >= 0) PatchU32(fd, written, lengthAt);

    uintptr_t sp = info.esp;
    // A zero stack pointer gives no stack bytes.
    uintptr_t top = sp ? StackTop(sp) : 0;
    uint64_t sp64 = sp;
    WriteAll(fd, &sp64, 8);
    // The stack copy is capped at 16 MiB: top - sp = 0x3000 gives 12288 bytes.
    uint32_t stackBytes = top > sp ? uint32_t(top - sp < (1u << 24) ? top - sp : (1u << 24)) : 0;
    off_t stackLengthAt = lseek(fd, 0, SEEK_CUR);
    WriteU32(fd, stackBytes);
    uint32_t copied = 0;
    while (copied < stackBytes) {
        size_t n = stackBytes - copied < sizeof chunk ? stackBytes - copied : sizeof chunk;
        if (!platform::ReadOwnMemory(sp + copied, chunk, n)) break;
        WriteAll(fd, chunk, n);
        copied += uint32_t(n);
    }
    if (copied != stackBytes && stackLengthAt >= 0) PatchU32(fd, copied, stackLengthAt);
}

int ReportCallback(const platform::CrashInfo& info) {
    int handled = UnhandledExceptionReport(info);
    // Only a written report marks the crash as reported; a second, refused call leaves that to the
    // first.
    if (handled) platform::MarkCrashReportDone();
    return handled;
}

}  // namespace

// Maps a code to the article and name the headline prints; any other code gives the default text.
const char* ExceptionName(uint32_t code) {
    switch (code) {
        case 0x40010005:
            return "a Control-C";
        case 0x40010008:
            return "a Control-Break";
        case 0x80000002:
            return "a Datatype Misalignment";
        case 0x80000003:
            return "a Breakpoint";
        case 0xC0000005:
            return "an Access Violation";
        case 0xC0000006:
            return "an In Page Error";
        case 0xC0000017:
            return "a No Memory";
        case 0xC000001D:
            return "an Illegal Instruction";
        case 0xC0000025:
            return "a Noncontinuable Exception";
        case 0xC0000026:
            return "an Invalid Disposition";
        case 0xC000008C:
            return "a Array Bounds Exceeded";
        case 0xC000008D:
            return "a Float Denormal Operand";
        case 0xC000008E:
            return "a Float Divide by Zero";
        case 0xC000008F:
            return "a Float Inexact Result";
        case 0xC0000090:
            return "a Float Invalid Operation";
        case 0xC0000091:
            return "a Float Overflow";
        case 0xC0000092:
            return "a Float Stack Check";
        case 0xC0000093:
            return "a Float Underflow";
        case 0xC0000094:
            return "an Integer Divide by Zero";
        case 0xC0000095:
            return "an Integer Overflow";
        case 0xC0000096:
            return "a Privileged Instruction";
        case 0xC00000FD:
            return "a Stack Overflow";
        case 0xC0000142:
            return "a DLL Initialization Failed";
        case 0xE06D7363:
            return "a Microsoft C++ Exception";
        default:
            return "an Unknown exception type";
    }
}

void SetCrashReportVersion(const char* version) {
    // A null or empty version falls back to "Unknown"; longer text is cut to 29 characters.
    CopyText(gVersion, sizeof gVersion, version && *version ? version : "Unknown");
}

// Called before InstallCrashHandler, a non-empty folder wins over the executable's folder.
void SetCrashReportFolder(const char* folder) { CopyText(gFolder, sizeof gFolder, folder ? folder : ""); }

wchar_t* GetProductVersionText(const wchar_t* path, wchar_t* buffer, size_t length) {
    // A null buffer or zero length returns the buffer untouched.
    if (buffer == nullptr || length == 0) return buffer;
    std::string text = "Unknown";
    // Only the exact executable path, after conversion to UTF-8, gets the set version; any other
    // path gets "Unknown".
    if (path && WideToUtf8String(std::wstring_view(path)) == gExePath) text = gVersion;
    std::wstring wide = Utf8ToWideString(std::string_view(text));
    // Cut to length - 1 units so the terminator always fits.
    size_t n = wide.size() < length - 1 ? wide.size() : length - 1;
    wmemcpy(buffer, wide.data(), n);
    buffer[n] = 0;
    return buffer;
}

// Everything that allocates or looks up system data happens here, before the signals are
// installed, so the crash path only reads fixed buffers.
void InstallCrashHandler() {
    std::string exe = platform::GetExecutablePath();
    if (!exe.empty()) CopyText(gExePath, sizeof gExePath, exe.c_str());
    if (gFolder[0] == 0) CopyText(gFolder, sizeof gFolder, platform::GetExecutableFolder().c_str());
    passwd pw, *result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result)
        CopyText(gUser, sizeof gUser, pw.pw_name);
    utsname u;
    if (uname(&u) == 0) {
        // The last word is x64 when the machine name contains "64", x32 otherwise.
        std::string line = std::string(u.sysname) + " " + u.release + " " + u.version + " " +
                           (strstr(u.machine, "64") ? "x64" : "x32");
        CopyText(gSystem, sizeof gSystem, line.c_str());
    }
    time_t now = time(nullptr);
    tm local;
    // The offset is fixed at installation; report times use it even if the zone's offset changes
    // later.
    if (localtime_r(&now, &local)) gGmtOffset = local.tm_gmtoff;
    gProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    // Installed last, so a crash report never sees half-gathered state.
    platform::InstallCrashSignals(&ReportCallback);
}

int UnhandledExceptionReport(const platform::CrashInfo& info) {
    int expected = 1;
    // The first caller turns 1 into 0; every later or concurrent crash returns 0 at once and
    // writes nothing.
    if (!gOneShot.compare_exchange_strong(expected, 0)) return 0;

    Civil now = ToCivil(time(nullptr));
    static char stem[160];
    {
        Piece p;
        // The stem is "V", version, "-T", a 14-digit local time, "-P", process id, "-T", thread:
        // version 2.1, pid 4242 and thread 7 give "V2.1-T<time>-P4242-T7".
        p.S("V")
            .S(gVersion)
            .S("-T")
            .Z(now.year, 4)
            .Z(now.month, 2)
            .Z(now.day, 2)
            .S("-")
            .Z(now.hour, 2)
            .Z(now.minute, 2)
            .Z(now.second, 2)
            .S("-P")
            .D(getpid())
            .S("-T")
            .D(info.thread);
        // Cut to 159 characters and terminated.
        size_t n = p.size() < sizeof stem - 1 ? p.size() : sizeof stem - 1;
        memcpy(stem, p.data(), n);
        stem[n] = 0;
    }
    static char path[PATH_MAX + 200];
    {
        Piece p;
        // A piece holds at most 1024 characters, so a long folder shortens the name, but it always
        // fits in path.
        p.S(gFolder).S("/log/ERRORLOG-").S(stem).S(".LOG");
        memcpy(path, p.data(), p.size());
        path[p.size()] = 0;
    }
    // The stem is shared, so the report and the dump of one crash pair up by name.
    int fd = CreateReportFile(path);
    if (fd < 0) {
        DebugOutput("Error creating exception report\r\n");
    } else {
        static ReportBuffer* out;
        alignas(ReportBuffer) static char storage[sizeof(ReportBuffer)];
        // Constructed in place in static storage, so the large buffer takes neither heap nor
        // stack.
        out = new (storage) ReportBuffer(fd);
        static char module[PATH_MAX];
        ModuleOf(info.eip, module, sizeof module);
        out->Add(Piece()
                     .S(gExePath)
                     .S(" caused ")
                     .S(ExceptionName(info.code))
                     .S(" (0x")
                     .X(info.code, 8)
                     .S(") \r\nin module ")
                     .S(module)
                     .S(" at ")
                     .X(info.cs, 4)
                     .S(":")
                     .X(info.eip, 8)
                     .S(".\r\n\r\n"));
        WriteSystem(*out);
        // Only for that code with at least two parameters: a nonzero first parameter means a
        // write, and the second is the address.
        if (info.code == 0xC0000005 && info.parameterCount > 1)
            out->Add(Piece()
                         .S(info.parameters[0] ? "Write to" : "Read from")
                         .S(" location ")
                         .X(info.parameters[1], 8)
                         .S(" caused an access violation.\r\n"));
        WriteRegisters(*out, info);
        WriteStack(*out, info.esp);
        WriteModules(*out);
        out->Add(Piece().S("\r\n===== [end of ").S("ERRORLOG").S("] =====\r\n"));
        // Sends whatever units are still pending before the descriptor closes.
        out->Flush();
        close(fd);
    }

    {
        Piece p;
        p.S(gFolder).S("/log/Dump-").S(stem).S(".dmp");
        memcpy(path, p.data(), p.size());
        path[p.size()] = 0;
    }
    // The dump file is still tried when the report file could not be created.
    fd = CreateReportFile(path);
    if (fd >= 0) {
        DebugOutput("writing minidump\r\n");
        WriteDump(fd, info);
        close(fd);
    }
    // Returns 1 even when neither file could be created, so ReportCallback still marks the crash
    // as reported.
    return 1;
}
