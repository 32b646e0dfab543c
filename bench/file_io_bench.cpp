// Saving a 50 MiB document through the safe replacement, beside the physical
// floor of the same work on the same disk: dd of the same bytes with
// conv=fsync, a rename over the target and a flush of the folder.
#include <benchmark/benchmark.h>

#include "core/crypto.hpp"
#include "document_bench.hpp"
#include "file_io/replace.hpp"

namespace fs = std::filesystem;
using bench_support::document;
using bench_support::work_dir;

namespace {

void our_save(benchmark::State& state, bool checked) {
    const fs::path target = work_dir() / "ours.hwp";
    if (!file_io::write_atomic_matching(target, document()))
        state.SkipWithError("first save failed");
    file_io::WriteChecks checks;
    if (checked) {
        // What the page sends back after reading: the content's digest and
        // the target key.
        auto target_now = file_io::DocumentTarget::resolve(target);
        checks.sha256 = core::sha256_hex(document());
        checks.target = file_io::ExpectedTarget{target, target_now->key()};
    }
    for (auto _ : state) {
        if (!file_io::write_atomic_matching(target, document(), checks)) {
            state.SkipWithError("save failed");
            break;
        }
    }
    bench_support::count_documents(state);
}

void save_50MiB_ours(benchmark::State& state) {
    our_save(state, false);
}
void save_checked_50MiB_ours(benchmark::State& state) {
    our_save(state, true);
}

}  // namespace

BENCHMARK(save_50MiB_ours)->Name("save_50MiB/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bench_support::save_floor)
    ->Name("save_50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(save_checked_50MiB_ours)
    ->Name("save_checked_50MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_support::save_floor)
    ->Name("save_checked_50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
