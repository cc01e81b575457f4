// Private-profile (ini file) engine: the Linux stand-in for the Windows
// profile functions under CIni.
//
// Rules: section and key names compare ignoring ASCII case; values are
// trimmed of spaces and tabs and lose one pair of matching surrounding quotes
// ("..." or '...'); lines starting with ';' or '#' are comments and are kept
// on rewrite; a UTF-8 byte-order mark is skipped. Text is UTF-8.
//
// Writes update the key in place (or append it to its section, or append the
// section at the end), then replace the file through a new file in the same
// folder and rename, so a reader never sees half a file. The file is written
// mode 0600 (ini files hold credentials), or narrower when the existing file
// is; a symlink in its place is replaced, never followed. The folder is not
// created.
//
// Parsed files are kept in memory: a read costs a stat, and the file is only
// opened again when its inode, size or modification time changed (another
// program wrote it). Writes inside a ProfileBatch of the same path change
// the kept copy only; the file is written (and synced) once, when the
// outermost batch ends.
//
// Names and values that would change the file's structure are refused: CR or
// LF anywhere, '=' in a key, ']' in a section name.
//
// All functions are thread-safe; writes within the process are serialised.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

// True and the value when the key exists in the section.
bool ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                       std::string* value);

// Every section name of the file in file order; empty for a missing file.
std::vector<std::string> ReadProfileSectionNames(const std::string& path);

// The keys and values of `section` in `data`, the whole text of an ini file
// that the caller read itself (say through a folder's descriptor), by the
// same rules as the reads above: the first section of that name, values
// trimmed and unquoted, in file order. Nothing is kept.
std::vector<std::pair<std::string, std::string>> ParseProfileSection(std::string data,
                                                                     const std::string& section);

// Stores key=value in the section. False when the name or value is refused
// or the file cannot be written (errno is left as the failing call set it).
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);

// Removes the key (true also when it was not there and the file is intact).
bool DeleteProfileKey(const std::string& path, const std::string& section, const std::string& key);

bool IsAcceptedProfileSection(const std::string& section);
bool IsAcceptedProfileKey(const std::string& key);
bool IsAcceptedProfileValue(const std::string& value);

// Takes group and other permissions (beyond `allowed`) from an existing
// regular file, not through a symlink. A file with more than one name is
// not changed but replaced (ReplaceFileAtomically, same bytes), so the
// other names keep their file and its mode. True and the old mode in
// *oldMode when the mode was narrowed.
bool NarrowFileMode(const std::string& path, unsigned allowed, unsigned* oldMode);

// Groups the profile writes to one file: while any batch of the path is
// alive, writes go to the kept copy; the last batch to end writes the file
// once. Commit writes now and reports the result (a batch that ends without
// Commit writes too, ignoring failure).
class ProfileBatch {
public:
    explicit ProfileBatch(std::string path);
    ~ProfileBatch();
    ProfileBatch(const ProfileBatch&) = delete;
    ProfileBatch& operator=(const ProfileBatch&) = delete;
    bool Commit();

private:
    std::string path_;
    bool open_ = true;
};

// How often the profile engine opened a file to read it and replaced a file
// (for tests that check a save writes once).
struct ProfileIoCounts {
    unsigned long long reads = 0;
    unsigned long long replaces = 0;
};
ProfileIoCounts GetProfileIoCounts();

}  // namespace platform
