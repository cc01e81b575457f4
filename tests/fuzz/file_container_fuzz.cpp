// Feeds arbitrary bytes to both container readers (plain and packed) as a
// file's content.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/FileBuilder.h"
#include "foundation/FileBuilderCompressBase64.h"
#include "foundation/TextHelpers.h"

namespace {

// In memory-backed storage: the file is rewritten for every input.
const std::wstring& InputPath() {
    static const std::string narrow = "/dev/shm/lk-fuzz-container-" + std::to_string(getpid()) + ".bin";
    static const std::wstring path = [] {
        atexit([] { unlink(narrow.c_str()); });
        return Utf8ToWideString(narrow);
    }();
    return path;
}

template <class Builder>
void ReadWith(const std::wstring& path) {
    Builder b(path.c_str());
    if (!b.Open(true)) return;
    const char* data = b.Read();
    if (data) {
        // The result is zero-terminated and as long as announced.
        volatile char last = data[b.GetDataLength()];
        (void)last;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring& path = InputPath();
    std::string narrow = WideToUtf8String(std::wstring_view(path));
    FILE* f = fopen(narrow.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    ReadWith<CFileBuilder>(path);
    ReadWith<CFileBuilderCompressBase64>(path);
    return 0;
}
