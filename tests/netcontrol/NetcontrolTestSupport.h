// A temporary program folder (with "config" and "rules") for the network
// control tests, and small file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

#include "foundation/TextHelpers.h"

class TempProgramFolder {
 public:
  TempProgramFolder() {
    char tmpl[] = "/tmp/lk-netcontrol-XXXXXX";
    path_ = mkdtemp(tmpl);
    std::filesystem::create_directories(path_ + "/config");
    std::filesystem::create_directories(path_ + "/rules");
  }
  ~TempProgramFolder() { std::filesystem::remove_all(path_); }
  TempProgramFolder(const TempProgramFolder&) = delete;
  TempProgramFolder& operator=(const TempProgramFolder&) = delete;

  const std::string& path() const { return path_; }
  std::wstring wpath() const { return Utf8ToWideString(path_); }
  std::string Config(const std::string& name) const { return path_ + "/config/" + name; }
  std::string Rules(const std::string& name) const { return path_ + "/rules/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }
