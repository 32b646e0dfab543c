// Reading a command's JSON arguments the way the page's requests arrive
// (ipc::take_argument_text: the text into the tree the decoders read)
// beside nlohmann::json::parse building its tree from the same text.
//
// Time: Google Benchmark figures "json_args_<case>/ours" and ".../reference".
// Memory: with --peak the program prints, for each case, the heap's peak
// while the tree is built and held, as
//   "figure json_args_<case>_peak_memory <ours MiB> <reference MiB> MiB"
// (json_args_memory.sh hands these to bench/run); names after --peak keep
// only those cases.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/request.hpp"

// Heap accounting for the peak figures: every allocation of the program
// passes here.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    const std::size_t live = g_live += malloc_usable_size(p);
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void uncounted(void* p) noexcept {
    if (!p) return;
    g_live -= malloc_usable_size(p);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncounted(p);
}

namespace {

// {"values":[n,n,...]} of about `bytes` bytes: numbers of one to seven
// digits, some negative, some with a fraction.
std::string numbers(std::size_t bytes) {
    std::string out = "{\"values\":[";
    for (std::uint64_t k = 1; out.size() < bytes; ++k) {
        const std::uint64_t n = (k * 2654435761u) % 10'000'000 >> (k % 5 * 4);
        if (k % 7 == 0) out += '-';
        out += std::to_string(n);
        if (k % 11 == 0) out += ".25";
        out += ',';
    }
    out.back() = ']';
    return out + "}";
}

// 2 million numbers, as a page sends a large numeric selection.
std::string two_million_numbers() {
    std::string out = "{\"values\":[";
    for (std::uint64_t k = 0; k < 2'000'000; ++k) {
        out += std::to_string((k * 2654435761u) % 1'000'000);
        out += ',';
    }
    out.back() = ']';
    return out + "}";
}

// One 6.3 MB line of text in one string, with the escapes a document's text
// brings (quotes, line feeds) and Korean text.
std::string long_line() {
    const std::string piece = "한글 문서의 한 줄, \\\"인용\\\"과 줄바꿈\\n ABC 123. ";
    std::string out = "{\"path\":\"/tmp/a.hwp\",\"text\":\"";
    while (out.size() < 6'300'000) out += piece;
    return out + "\"}";
}

// A 1.9 MB skill file sent as a byte array, inside its bundle record.
std::string byte_array_skill() {
    std::string out =
        "{\"bundle\":{\"name\":\"writer\",\"files\":[{\"path\":\"SKILL.md\",\"bytes\":[";
    for (std::size_t k = 0; k < 1'900'000; ++k) {
        out += std::to_string((k * 131 + k / 7) % 256);
        out += ',';
    }
    out.back() = ']';
    return out + "}]}}";
}

// 200,000 entries of one object, each a small record.
std::string wide_object() {
    std::string out = "{\"entries\":{";
    for (std::size_t k = 0; k < 200'000; ++k) {
        out += "\"key" + std::to_string(k) + "\":{\"name\":\"entry " + std::to_string(k) +
               "\",\"on\":true,\"size\":" + std::to_string(k * 3) + "},";
    }
    out.back() = '}';
    return out + "}";
}

// 20,000 chains of objects nested 100 deep.
std::string deep_objects() {
    std::string out = "{\"chains\":[";
    for (std::size_t k = 0; k < 20'000; ++k) {
        for (int d = 0; d < 100; ++d) out += "{\"a\":";
        out += std::to_string(k);
        out.append(100, '}');
        out += ',';
    }
    out.back() = ']';
    return out + "}";
}

struct Case {
    const char* name;
    std::function<std::string()> make;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"numbers_1KB", [] { return numbers(1'000); }},
        {"numbers_1MB", [] { return numbers(1'000'000); }},
        {"numbers_10MB", [] { return numbers(10'000'000); }},
        {"numbers_50MB", [] { return numbers(50'000'000); }},
        {"numbers_2M", two_million_numbers},
        {"line_6MB", long_line},
        {"byte_array_skill", byte_array_skill},
        {"wide_object", wide_object},
        {"deep_objects", deep_objects},
    };
    return all;
}

// The road's reading: the request holds the arguments afterwards.
void ours(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        ipc::Request request;
        auto refused = ipc::take_argument_text(request, text);
        if (refused) state.SkipWithError(refused->c_str());
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void reference(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto tree = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The heap's rise, in bytes, from before `build` to its highest point while
// `build` makes and holds its tree.
std::size_t peak_of(const std::function<void()>& build) {
    const std::size_t before = g_live.load();
    g_peak = before;
    build();
    return g_peak.load() - before;
}

// Every case, or those named in `only`.
int print_peaks(std::span<char*> only) {
    for (const Case& c : cases()) {
        if (!only.empty() && std::ranges::none_of(only, [&](const char* name) {
                return std::string_view(name) == c.name;
            }))
            continue;
        const std::string text = c.make();
        const std::size_t ours_bytes = peak_of([&] {
            ipc::Request request;
            if (ipc::take_argument_text(request, text)) std::abort();
        });
        const std::size_t reference_bytes =
            peak_of([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
        std::printf("figure json_args_%s_peak_memory %.3f %.3f MiB\n", c.name,
                    static_cast<double>(ours_bytes) / (1 << 20),
                    static_cast<double>(reference_bytes) / (1 << 20));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--peak")
        return print_peaks(std::span<char*>(argv + 2, argv + argc));
    // The texts live for the whole run; each case makes its own once.
    static std::vector<std::string> texts;
    texts.reserve(cases().size());
    for (const Case& c : cases()) {
        texts.push_back(c.make());
        const std::string& text = texts.back();
        const std::string name = std::string("json_args_") + c.name;
        benchmark::RegisterBenchmark((name + "/ours").c_str(), ours, std::cref(text))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/reference").c_str(), reference, std::cref(text))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
