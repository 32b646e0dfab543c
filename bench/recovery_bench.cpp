// Recovery drafts: listing 20 leftover drafts of 50 MiB (every draft is read
// and hashed whole to give its version) beside sha256sum of the same files,
// and writing a 50 MiB draft beside the physical floor of saving those bytes
// (dd with conv=fsync, a rename and a folder flush).
#include <benchmark/benchmark.h>

#include <fstream>

#include "document_bench.hpp"
#include "file_io/grants.hpp"
#include "recovery/leftovers.hpp"
#include "recovery/writing.hpp"

namespace fs = std::filesystem;
using bench_support::document;
using bench_support::work_dir;

namespace {

constexpr int kDrafts = 20;

// A data folder whose sessions tree holds kDrafts leftovers of the document.
const fs::path& leftovers_dir() {
    static const fs::path data = [] {
        fs::path dir = work_dir() / "leftovers";
        for (int i = 0; i < kDrafts; ++i) {
            fs::path folder = dir / "sessions" / ("0" + std::to_string(i));
            fs::create_directories(folder);
            std::ofstream(folder / "recovery.hwp", std::ios::binary)
                .write(reinterpret_cast<const char*>(document().data()), document().size());
            std::ofstream(folder / "meta.json") << R"({"name":"d.hwp","path":null,"draftHash":")"
                                                << core::sha256_hex(document()) << "\"}";
        }
        return dir;
    }();
    return data;
}

void list_drafts_ours(benchmark::State& state) {
    recovery::Drafts drafts{leftovers_dir()};
    const fs::path sessions = leftovers_dir() / "sessions";
    for (auto _ : state) {
        auto listed = recovery::list_leftovers(drafts, sessions, {});
        if (listed.size() != kDrafts) {
            state.SkipWithError("not every draft was listed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kDrafts *
                            static_cast<std::int64_t>(bench_support::kDocumentBytes));
}

void list_drafts_reference(benchmark::State& state) {
    std::vector<std::string> args{"sha256sum"};
    for (int i = 0; i < kDrafts; ++i)
        args.push_back(
            (leftovers_dir() / "sessions" / ("0" + std::to_string(i)) / "recovery.hwp").string());
    for (auto _ : state) bench_support::run(args, "/dev/null");
    state.SetBytesProcessed(state.iterations() * kDrafts *
                            static_cast<std::int64_t>(bench_support::kDocumentBytes));
}

void write_draft_ours(benchmark::State& state) {
    // Each run starts a new draft: the draft of an earlier run is nobody's.
    fs::remove_all(work_dir() / "writes");
    recovery::Drafts drafts{work_dir() / "writes"};
    const fs::path sessions = *drafts.sessions();
    file_io::GrantedPaths grants;
    recovery::DraftHeader header{"0abc", "d.hwp"};
    for (auto _ : state) {
        auto written =
            recovery::write_snapshot(drafts, sessions, header, document(), std::nullopt, grants);
        if (!written) {
            state.SkipWithError(("write failed: " + written.error().message).c_str());
            break;
        }
    }
    bench_support::count_documents(state);
}

}  // namespace

BENCHMARK(list_drafts_ours)
    ->Name("list_drafts_20x50MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(list_drafts_reference)
    ->Name("list_drafts_20x50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(write_draft_ours)
    ->Name("write_draft_50MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_support::save_floor)
    ->Name("write_draft_50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
