// CProxyModeItem::LoadRules on a rule file of 10,000 networks, plain and
// packed (compressed base64 container). Targets: plain under 50 ms per
// load, packed within 3x of plain.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/FileBuilderCompressBase64.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/ProxyModeMgr.h"

namespace {

// Writes a header line and 10,000 /24 networks once, as a plain file and through
// CFileBuilderCompressBase64, in a temporary folder that the destructor removes.
struct RuleFiles {
    RuleFiles() {
        char tmpl[] = "/tmp/lk-rulebench-XXXXXX";
        folder = mkdtemp(tmpl);
        std::string text = "#Bench,Bench,0,0,1,x\n";
        for (int i = 0; i < 10000; ++i)
            text += std::to_string(1 + i / 256 % 200) + "." + std::to_string(i % 256) + "." +
                    std::to_string(i / 51200) + ".0/24\n";
        std::ofstream(folder + "/plain.rules", std::ios::binary) << text;
        CFileBuilderCompressBase64 packed(Utf8ToWideString(folder + "/packed.rules").c_str());
        packed.Open(false);
        packed.Write(text.data(), int(text.size()));
    }
    ~RuleFiles() { std::filesystem::remove_all(folder); }
    std::string folder;
};

RuleFiles& Files() {
    static RuleFiles files;
    return files;
}

void BM_LoadRules(benchmark::State& state) {
    bool packed = state.range(0) != 0;
    std::wstring path = Utf8ToWideString(Files().folder + (packed ? "/packed.rules" : "/plain.rules"));
    int rules = 0;
    // A new item is built each iteration so no state carries between loads. Only the last count is
    // checked against 10,000, after the loop.
    for (auto _ : state) {
        CProxyModeItem item;
        item.path = path;
        item.packed = packed ? 1 : 0;
        rules = item.LoadRules();
        benchmark::DoNotOptimize(rules);
    }
    if (rules != 10000) state.SkipWithError("wrong rule count");
    state.counters["rules"] = rules;
}
BENCHMARK(BM_LoadRules)->ArgName("packed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
