/*
 * Reads and rewrites ini-style files by loading the whole file, splitting it into classified lines
 * and, for writes, editing that list and writing it back through a temporary file and a rename.
 * Parse keeps each line's original text, so comments, blank lines and unrecognised lines survive a
 * rewrite. FindSection locates a section's body by index, and readers and writers search only
 * there. Writes and deletes hold one process-wide mutex across read, edit and replace; reads take
 * no lock.
 */
#include "platform/PrivateProfile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A function-local static, created on first use, so the lock exists whatever the order of static
// initialisation.
std::mutex& WriteMutex() {
    static std::mutex m;
    return m;
}

// False only when the file cannot be opened; a read error partway ends the loop and returns what
// was read so far as success.
bool ReadFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->append(buf, size_t(n));
    }
    close(fd);
    // The byte-order mark is dropped so the first line parses as a section or key; it is not
    // written back.
    if (out->compare(0, 3, "\xEF\xBB\xBF") == 0)
        out->erase(0, 3);
    return true;
}

// Trims spaces, tabs and carriage returns only; an all-blank string gives empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// One line of the file, classified once.
struct Line {
    std::string text;     // as in the file, without the line end
    // kOther covers blanks, comments, headers without ']' and lines without '='.
    enum { kOther, kSection, kKey } kind = kOther;
    std::string name;     // section or key name, trimmed
    std::string value;    // key value, trimmed and unquoted
};

std::vector<Line> Parse(const std::string& data) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        // Splits on LF and strips one trailing CR, so CRLF files are rewritten with LF; a final
        // line without a newline still counts, and a trailing newline adds no empty line.
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos)
            nl = data.size();
        Line line;
        line.text = data.substr(pos, nl - pos);
        if (!line.text.empty() && line.text.back() == '\r')
            line.text.pop_back();
        pos = nl + 1;

        std::string t = Trim(line.text);
        // Comments count only at the start of a trimmed line; a ';' after a value stays part of
        // the value.
        if (t.empty() || t[0] == ';' || t[0] == '#') {
        } else if (t[0] == '[') {
            // Text after the first ']' is ignored, so "[ Main ] ; note" is section Main.
            size_t close = t.find(']');
            if (close != std::string::npos) {
                line.kind = Line::kSection;
                line.name = Trim(t.substr(1, close - 1));
            }
        } else {
            // The key ends at the first '=', so "a = b=c" gives key a and value b=c.
            size_t eq = t.find('=');
            if (eq != std::string::npos) {
                line.kind = Line::kKey;
                line.name = Trim(t.substr(0, eq));
                std::string v = Trim(t.substr(eq + 1));
                // Only matching outer quotes are stripped, after trimming, so a quoted value keeps
                // its inner spaces.
                if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
                    v = v.substr(1, v.size() - 2);
                line.value = v;
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Every line gets a newline, so a rewritten file always ends with one.
std::string Join(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) {
        out += l.text;
        out += '\n';
    }
    return out;
}

// Index range [begin, end) of the lines inside the first matching section
// (after its header); begin == npos when the section is missing.
void FindSection(const std::vector<Line>& lines, const std::string& section, size_t* begin, size_t* end) {
    *begin = std::string::npos;
    *end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != Line::kSection)
            continue;
        // The next header ends the range, or the end of the file does; a later header of the same
        // name is never reached.
        if (*begin != std::string::npos) {
            *end = i;
            return;
        }
        if (EqualsNoCase(lines[i].name, section))
            *begin = i + 1;
    }
}

}  // namespace

bool IsAcceptedProfileSection(const std::string& section) {
    // Only CR, LF and ']' are refused; an empty name or one with spaces is accepted.
    return section.find_first_of("\r\n]") == std::string::npos;
}

bool IsAcceptedProfileKey(const std::string& key) {
    // A blank key is refused, as is one holding CR, LF or '=', at which Parse would split it.
    return !Trim(key).empty() && key.find_first_of("\r\n=") == std::string::npos;
}

bool IsAcceptedProfileValue(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos;
}

// Takes the first matching key; a missing file, section or key gives false and leaves *value
// untouched.
bool ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                       std::string* value) {
    std::string data;
    if (!ReadFile(path, &data))
        return false;
    std::vector<Line> lines = Parse(data);
    size_t b, e;
    FindSection(lines, section, &b, &e);
    if (b == std::string::npos)
        return false;
    std::string wanted = Trim(key);
    for (size_t i = b; i < e; ++i) {
        if (lines[i].kind == Line::kKey && EqualsNoCase(lines[i].name, wanted)) {
            *value = lines[i].value;
            return true;
        }
    }
    return false;
}

std::vector<std::string> ReadProfileSectionNames(const std::string& path) {
    std::vector<std::string> names;
    std::string data;
    if (!ReadFile(path, &data))
        return names;
    // Every header is listed, so names may repeat.
    for (const Line& l : Parse(data))
        if (l.kind == Line::kSection)
            names.push_back(l.name);
    return names;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& data, unsigned newFileMode) {
    struct stat st;
    mode_t mode = newFileMode;
    // An existing file's permission bits, including setuid, setgid and sticky, carry over;
    // newFileMode applies only when stat fails.
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    // The temporary file sits beside path so the rename stays within one filesystem.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    // fsync before the rename makes the new name point at data already on disk.
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    close(fd);
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    saved = errno;
    // errno is saved around unlink so the caller sees the failing call's error, not the cleanup's.
    unlink(tmp.c_str());
    errno = saved;
    return false;
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
    // Checked before locking or reading, so a refused name leaves the file untouched.
    if (!IsAcceptedProfileSection(section) || !IsAcceptedProfileKey(key) || !IsAcceptedProfileValue(value)) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> lock(WriteMutex());
    std::string data;
    // A missing file reads as empty, so the first write creates it with mode 0600.
    ReadFile(path, &data);
    std::vector<Line> lines = Parse(data);
    std::string k = Trim(key);
    Line newLine;
    newLine.text = k + "=" + value;
    newLine.kind = Line::kKey;
    newLine.name = k;
    newLine.value = value;

    size_t b, e;
    FindSection(lines, section, &b, &e);
    if (b == std::string::npos) {
        Line header;
        header.text = "[" + section + "]";
        header.kind = Line::kSection;
        lines.push_back(header);
        lines.push_back(newLine);
    } else {
        size_t insertAt = b;  // after the last key of the section, before trailing blanks
        bool replaced = false;
        // An existing key is replaced in place; otherwise the new key goes after the last key
        // line, before trailing blanks or comments, or right after the header when there are no
        // keys.
        for (size_t i = b; i < e; ++i) {
            if (lines[i].kind == Line::kKey) {
                if (EqualsNoCase(lines[i].name, k)) {
                    lines[i] = newLine;
                    replaced = true;
                    break;
                }
                insertAt = i + 1;
            }
        }
        if (!replaced)
            lines.insert(lines.begin() + long(insertAt), newLine);
    }
    return ReplaceFileAtomically(path, Join(lines), 0600);
}

// Removes only the first match; a missing file, section or key changes nothing and returns true.
bool DeleteProfileKey(const std::string& path, const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> lock(WriteMutex());
    std::string data;
    if (!ReadFile(path, &data))
        return true;
    std::vector<Line> lines = Parse(data);
    size_t b, e;
    FindSection(lines, section, &b, &e);
    if (b == std::string::npos)
        return true;
    for (size_t i = b; i < e; ++i) {
        if (lines[i].kind == Line::kKey && EqualsNoCase(lines[i].name, Trim(key))) {
            lines.erase(lines.begin() + long(i));
            return ReplaceFileAtomically(path, Join(lines), 0600);
        }
    }
    return true;
}

}  // namespace platform
