// Creates a folder and every missing parent (like `mkdir -p`), new ones with
// the given mode. True when the path is a folder afterwards.
#pragma once
#include <string>
#include <sys/types.h>

bool MakeFolders(const std::string& path, mode_t mode = 0700);
