// XDG autostart entries: the Linux stand-in for the machine's Run key.
//
// An entry named N is the file <folder>/<lower-case N>.desktop; its Exec line
// holds the command path quoted by the desktop-entry rules, so a path with
// spaces or quotes starts the right file. The folder is
// $XDG_CONFIG_HOME/autostart, else <home>/.config/autostart, unless replaced
// with SetAutostartFolder (tests). Names holding '/' or starting with '.'
// are refused. Thread-safe.
#pragma once

#include <string>

namespace platform {

void SetAutostartFolder(const std::string& folder);  // empty: back to the default
std::string GetAutostartFolder();

// The folder exists or could be created ("the key could be opened").
bool OpenAutostartFolder();
// Writes the entry; false when the folder or the file cannot be written.
bool WriteAutostartEntry(const std::string& name, const std::string& command);
// Removes the entry; a missing entry is no failure.
bool DeleteAutostartEntry(const std::string& name);
std::string AutostartEntryPath(const std::string& name);  // empty for a refused name

// The command quoted for an Exec line.
std::string QuoteDesktopExec(const std::string& command);

}  // namespace platform
