// Saving a 50 MiB document through the safe replacement, beside the physical
// floor of the same work on the same disk: dd of the same bytes with
// conv=fsync, a rename over the target and a flush of the folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "file_io/replace.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDocumentBytes = 50 << 20;

// A folder beside the benchmark binary: the build's disk, not a tmpfs.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::read_symlink("/proc/self/exe").parent_path() / "file_io_bench.tmp";
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const std::string& document() {
    static const std::string bytes = [] {
        std::string out(kDocumentBytes, '\0');
        core::random_bytes({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
        return out;
    }();
    return bytes;
}

// The same bytes as a file, for dd to read (from the page cache).
const fs::path& source_file() {
    static const fs::path path = [] {
        fs::path p = work_dir() / "source.bin";
        std::ofstream(p, std::ios::binary) << document();
        return p;
    }();
    return path;
}

void run_dd(const fs::path& out) {
    std::string in_arg = "if=" + source_file().string();
    std::string out_arg = "of=" + out.string();
    char dd[] = "dd", bs[] = "bs=4M", sync[] = "conv=fsync", quiet[] = "status=none";
    char* argv[] = {dd, in_arg.data(), out_arg.data(), bs, sync, quiet, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("dd cannot be started");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("dd failed");
}

void flush_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
}

void floor_save(benchmark::State& state) {
    const fs::path target = work_dir() / "floor.hwp";
    const fs::path temp = work_dir() / ".floor.hwp.tmp";
    source_file();
    run_dd(target);
    for (auto _ : state) {
        run_dd(temp);
        fs::rename(temp, target);
        flush_folder(work_dir());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
}

void our_save(benchmark::State& state, bool checked) {
    const fs::path target = work_dir() / "ours.hwp";
    const auto bytes = core::as_bytes(document());
    if (!file_io::write_atomic_matching(target, bytes)) state.SkipWithError("first save failed");
    file_io::WriteChecks checks;
    if (checked) {
        // What the page sends back after reading: the content's digest and
        // the target key.
        auto target_now = file_io::DocumentTarget::resolve(target);
        checks.sha256 = core::sha256_hex(document());
        checks.target = file_io::ExpectedTarget{target, target_now->key()};
    }
    for (auto _ : state) {
        if (!file_io::write_atomic_matching(target, bytes, checks)) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
}

void save_50MiB_ours(benchmark::State& state) {
    our_save(state, false);
}
void save_checked_50MiB_ours(benchmark::State& state) {
    our_save(state, true);
}

}  // namespace

BENCHMARK(save_50MiB_ours)->Name("save_50MiB/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(floor_save)->Name("save_50MiB/reference")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(save_checked_50MiB_ours)
    ->Name("save_checked_50MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(floor_save)
    ->Name("save_checked_50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
}
