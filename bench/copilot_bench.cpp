// The Copilot runtime install of a 100 MiB archive from a loopback HTTPS
// release host (download into memory, digest check, the two runtime entries
// unpacked, the digest list written, the folder placed), beside curl of the
// same archive to a file, sha256sum of it and tar extracting the same two
// entries. Both sides start from an empty runtime folder each time.
#include <benchmark/benchmark.h>

#include <random>

#include "connections/copilot/install.hpp"
#include "copilot_peers.hpp"
#include "core/crypto.hpp"
#include "platform/credential_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Incompressible bytes, so the archive is as large as its contents.
std::string noise(std::size_t size, std::uint32_t seed) {
    // A fixed seed gives the same bytes in every run.
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    // Writes whole 8-byte words only. A size of 20 fills bytes 0 to 15 and leaves the last 4 zero;
    // the sizes used here are multiples of 8.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word = random();
        std::memcpy(out.data() + i, &word, 8);
    }
    return out;
}

// Serves one archive and holds a module whose settings point at it. The host keeps its TLS files
// under dir, so dir must be declared first.
struct Release {
    Release() : host(dir / "tls") {
        const std::string inner = "package/prebuilds/linux-x64/";
        // 10 + 60 + 30 MiB. The first entry is downloaded and hashed but not wanted by either
        // side, so both have to skip it while unpacking.
        std::string archive =
            copilot_peers::make_tgz({{"package/other.bin", noise(10 << 20, 1)},
                                     {inner + "copilot-runtime", noise(60 << 20, 2), 0755},
                                     {inner + "runtime.node", noise(30 << 20, 3)}});
        connections::Settings s;
        s.copilot_runtime_version = "1.0.118-2";
        s.copilot_runtime_platform = "linux-x64";
        s.copilot_runtime_url = host.url();
        // The digest has to be taken before the archive is moved into the host below.
        s.copilot_runtime_sha256 = core::sha256_hex(archive);
        // The same CA file that the reference passes to curl, so both sides verify the host's
        // certificate.
        s.test_ca_file = host.ca_file();
        host.serve(std::move(archive));
        module = std::make_unique<connections::Module>(dir / "data", fs::path(), store, tasks, s);
        id =
            connections::save(*module, {"", connections::Kind::copilot, "c", "", nullptr}, "g")->id;
    }
    testing_support::TempDir dir;
    copilot_peers::ReleaseHost host;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"bench", 8}};
    core::TaskPool blocking{{"bench-blocking", 4}};
    // Declared after the store and the task pool it is built from, so it is destroyed before them.
    std::unique_ptr<connections::Module> module;
    std::string id;
};

Release& release() {
    // Making and packing the noise is costly, so it happens once, on first use and ahead of the
    // timed loops.
    static Release r;
    return r;
}

void copilot_install_100mib_ours(benchmark::State& state) {
    Release& r = release();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(r.dir / "data" / "copilot-runtime");
        state.ResumeTiming();
        // The callback takes whatever it is given and does nothing with it, so it adds next to
        // nothing to the time.
        auto done = connections::copilot::update_runtime(*r.module, r.id, [](const auto&) {},
                                                         r.blocking, {});
        if (!done) state.SkipWithError(done.error().message.c_str());
    }
}

void copilot_install_100mib_reference(benchmark::State& state) {
    Release& r = release();
    // Lies in the same temporary folder as the module's data.
    fs::path out = r.dir / "reference";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        // curl and tar both write into this folder, and tar's -C needs it to exist.
        fs::create_directories(out);
        state.ResumeTiming();
        fs::path file = out / "runtime.tgz";
        // With -f an HTTP error gives a nonzero exit status instead of an error page saved as the
        // archive.
        auto curl = testing_support::run_process(
            "/usr/bin/curl",
            {"-sf", "--cacert", r.host.ca_file(), "-o", file.string(), r.host.url()}, "");
        // The digest is computed for its cost and not compared; only the exit status is looked at.
        auto sum = testing_support::run_process("/usr/bin/sha256sum", {file.string()}, "");
        // Only the two named entries are written, though tar still has to decompress the data that
        // precedes them.
        auto tar = testing_support::run_process("/usr/bin/tar",
                                                {"-xzf", file.string(), "-C", out.string(),
                                                 "package/prebuilds/linux-x64/copilot-runtime",
                                                 "package/prebuilds/linux-x64/runtime.node"},
                                                "");
        if (curl.exit_status || sum.exit_status || tar.exit_status)
            state.SkipWithError("the reference tools failed");
    }
}

}  // namespace

// Real time matters here: the reference works in child processes, whose CPU time is not the
// benchmark thread's.
BENCHMARK(copilot_install_100mib_ours)
    ->Name("copilot_install_100mib/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(copilot_install_100mib_reference)
    ->Name("copilot_install_100mib/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_MAIN();
