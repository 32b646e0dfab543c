// Hiding user folders in a crash record's text, beside one search of the
// same text for each of the three folder markers: however many paths a
// record holds, the filter should stay a small multiple of reading it.
//
// Figure "crash_report_filter_1MiB/ours" and ".../reference".
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bug_report/filter.hpp"

namespace {

// "/home/ " 160,000 times, then one path of each other kind: about 1.1 MB.
const std::string& record() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < 160'000; ++i) t += "/home/ ";
        return t + "/Users/a C:\\Users\\b";
    }();
    return text;
}

void BM_filter(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bug_report::hide_user_folders(record()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(record().size()));
}

// Every occurrence of each marker found, and the text copied once.
void BM_searches(benchmark::State& state) {
    const std::string_view text = record();
    for (auto _ : state) {
        std::size_t found = 0;
        for (std::string_view marker : {"/Users/", "/home/", "\\Users\\"})
            for (auto at = text.find(marker); at != text.npos; at = text.find(marker, at + 1))
                ++found;
        std::string copy(text);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

}  // namespace

BENCHMARK(BM_filter)->Name("crash_report_filter_1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_searches)->Name("crash_report_filter_1MiB/reference")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
