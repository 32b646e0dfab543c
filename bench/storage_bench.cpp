// Object-storage transfers against the fake backend and the fake storage on
// loopback (TLS both):
//   sync_upload_50mib: sync_file_upload of a 50 MiB document through the
//     dispatcher (frame, digest, Prepare, PUT, Complete) beside a bare libcurl
//     PUT of the same bytes plus one bare-stub gRPC round trip.
//   sync_download_50mib: sync_file_download of the same document (Get, GET,
//     size and digest checks) beside a bare libcurl GET plus one bare-stub
//     round trip.
//   guard_delay: from a session-epoch move to the guard's 409 beside a bare
//     200 ms timer started at the same moment.
#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <thread>

#include "account/commands.hpp"
#include "account/storage.hpp"
#include "brindle/v1/brindle.grpc.pb.h"
#include "cloud_queue/locks.hpp"
#include "core/crypto.hpp"
#include "fake_backend.hpp"
#include "fake_storage.hpp"
#include "ipc/dispatcher.hpp"
#include "support/dispatch.hpp"
#include "transfer_peers.hpp"

namespace {

namespace pb = account::pb;
constexpr std::size_t kSize = 50u << 20;

struct World : bench_support::TransferPeers {
    World() : content(kSize, 'd') {
        pb::SyncFileTransfer t;
        t.set_url(storage.url("doc"));
        t.set_sha256(core::sha256_hex(content));
        t.set_size(static_cast<std::int64_t>(kSize));
        server.set_default("PrepareSyncFile", fake_backend::Reply::of(t));
        server.set_default("GetSyncFile", fake_backend::Reply::of(t));
        server.set_default("CompleteSyncFile", fake_backend::Reply::of(pb::Empty{}));
        server.set_default("Me", fake_backend::Reply::of(pb::Account{}));
        account::register_commands(registry, module, account::Host{tasks, {}});
        frame.resize(4);
        const std::string header = R"({"owner":"u1","id":"f1","name":"doc"})";
        auto length = static_cast<std::uint32_t>(header.size());
        std::memcpy(frame.data(), &length, 4);
        frame.insert(frame.end(), header.begin(), header.end());
        frame.insert(frame.end(), content.begin(), content.end());
    }

    ipc::Answer call(const std::string& name, ipc::Payload payload) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(payload);
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }

    // One bare round trip on the same channel.
    void bare_stub_call() {
        pb::Account answer;
        (void)bench_support::bare_call(*stub, &brindle::v1::Brindle::Stub::Me, pb::Empty{}, answer);
    }

    // A bare libcurl transfer of the same bytes to the same storage object.
    // Answers whether the storage took it.
    bool bare_curl(bool put) {
        bench_support::BareStorage bare(storage);
        // The object exists after the first upload, so a later one is
        // answered 412 once its body has arrived, as ours is.
        if (put) {
            const long status = bare.put(storage.url("doc"), content);
            return status == 200 || status == 412;
        }
        std::string received;
        received.reserve(kSize);
        return bare.get(storage.url("doc"), received) == 200 && received.size() == kSize;
    }

    std::string content;
    core::Bytes frame;
    ipc::Registry registry;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 4}};
    core::TaskPool tasks{{.name = "task", .max_threads = 8}};
    ipc::Dispatcher dispatcher{registry, tasks};
};

World& world() {
    static World w;
    return w;
}

void sync_upload_ours(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        // The frame is in memory when the command runs; copying it for the
        // request is the benchmark's own work.
        state.PauseTiming();
        ipc::Payload frame = w.frame;
        state.ResumeTiming();
        auto a = w.call("sync_file_upload", std::move(frame));
        if (a.is_error()) state.SkipWithError(core::dump_json(a.json).c_str());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
void sync_upload_reference(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        w.bare_stub_call();
        if (!w.bare_curl(true)) state.SkipWithError("the storage refused the bare upload");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
void sync_download_ours(benchmark::State& state) {
    auto& w = world();
    w.storage.put("doc", w.content);
    for (auto _ : state) {
        auto a = w.call("sync_file_download", core::Json{{"id", "f1"}, {"owner", "u1"}});
        if (a.is_error()) state.SkipWithError(core::dump_json(a.json).c_str());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
void sync_download_reference(benchmark::State& state) {
    auto& w = world();
    w.storage.put("doc", w.content);
    for (auto _ : state) {
        w.bare_stub_call();
        if (!w.bare_curl(false)) state.SkipWithError("the bare download failed");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// The guard around a transfer that never ends by itself; the epoch moves at
// a random point of a tick, as a sign-out would.
void guard_delay_ours(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        std::promise<void> started;
        std::jthread guarded([&] {
            (void)account::backup_transfer(w.module.session, {}, [&](std::stop_token stop) {
                started.set_value();
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                return core::Result<int>(0);
            });
        });
        started.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(state.iterations() * 37 % 200));
        state.ResumeTiming();
        (void)w.module.session.end_session(w.module.session.token(), w.module.session.epoch());
        guarded.join();
    }
}
void guard_delay_reference(benchmark::State& state) {
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

BENCHMARK(sync_upload_ours)->Name("sync_upload_50mib/ours")->UseRealTime();
BENCHMARK(sync_upload_reference)->Name("sync_upload_50mib/reference")->UseRealTime();
BENCHMARK(sync_download_ours)->Name("sync_download_50mib/ours")->UseRealTime();
BENCHMARK(sync_download_reference)->Name("sync_download_50mib/reference")->UseRealTime();
BENCHMARK(guard_delay_ours)->Name("guard_delay/ours")->UseRealTime()->Iterations(10);
BENCHMARK(guard_delay_reference)->Name("guard_delay/reference")->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
