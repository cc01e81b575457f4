// Private-profile (ini file) engine: the Linux stand-in for the Windows
// profile functions under CIni.
//
// Rules: section and key names compare ignoring ASCII case; values are
// trimmed of spaces and tabs and lose one pair of matching surrounding quotes
// ("..." or '...'); lines starting with ';' or '#' are comments and are kept
// on rewrite; a UTF-8 byte-order mark is skipped. Text is UTF-8.
//
// Writes update the key in place (or append it to its section, or append the
// section at the end), then replace the file through a temporary file in the
// same folder and rename, so a reader never sees half a file. A new file is
// created mode 0600 (ini files hold credentials); an existing file keeps its
// mode. The folder is not created.
//
// Names and values that would change the file's structure are refused: CR or
// LF anywhere, '=' in a key, ']' in a section name.
//
// All functions are thread-safe; writes within the process are serialised.
#pragma once

#include <string>
#include <vector>

namespace platform {

// True and the value when the key exists in the section.
bool ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                       std::string* value);

// Every section name of the file in file order; empty for a missing file.
std::vector<std::string> ReadProfileSectionNames(const std::string& path);

// Stores key=value in the section. False when the name or value is refused
// or the file cannot be written (errno is left as the failing call set it).
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);

// Removes the key (true also when it was not there and the file is intact).
bool DeleteProfileKey(const std::string& path, const std::string& section, const std::string& key);

bool IsAcceptedProfileSection(const std::string& section);
bool IsAcceptedProfileKey(const std::string& key);
bool IsAcceptedProfileValue(const std::string& value);

// Replaces `path` with `data` through a temporary file and rename. A new
// file gets `newFileMode`; an existing one keeps its mode. True on success.
bool ReplaceFileAtomically(const std::string& path, const std::string& data, unsigned newFileMode);

}  // namespace platform
