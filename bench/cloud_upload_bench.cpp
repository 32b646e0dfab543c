// Delivering a queued version against the fake backend and the fake
// storage on loopback (TLS both):
//   cloud_upload_50mib: cloud_queue_upload of a queued 50 MiB version through
//     the dispatcher (record read, content read and its digest checked,
//     Prepare, PUT, Complete, CommitCloudFile, record finish) beside a bare
//     libcurl PUT of the same bytes that the storage keeps, plus one
//     bare-stub CommitCloudFile. The version is queued again, untimed, before
//     each run.
//   upload_watch_delay: from a session-epoch move during a stalled PUT to the
//     command's 409, beside a bare 200 ms timer started at the same moment.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <future>
#include <thread>

#include "account/checks.hpp"
#include "brindle/v1/brindle.grpc.pb.h"
#include "cloud_queue/commands.hpp"
#include "cloud_queue/upload.hpp"
#include "core/crypto.hpp"
#include "fake_backend.hpp"
#include "fake_storage.hpp"
#include "ipc/dispatcher.hpp"
#include "recovery/drafts.hpp"
#include "support/dispatch.hpp"
#include "transfer_peers.hpp"

namespace {

namespace pb = account::pb;
namespace fs = std::filesystem;
// 52,428,800 bytes. The document, the size in each prepared transfer and the throughput figures
// all use it.
constexpr std::size_t kSize = 50u << 20;
const std::string kOwner = "owner-1";

std::string temp_folder() {
    // mkdtemp overwrites the X characters in place, so pattern itself holds the created path
    // afterwards. An empty string stands for failure.
    std::string pattern = (fs::temp_directory_path() / "cloud-upload-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Puts both command sets, the queue folder and the document on top of the fake peers. The uploads
// go through the dispatcher, while the bare calls talk to the same peers directly.
struct World : bench_support::TransferPeers {
    World() : data(temp_folder()), content(kSize, 'd') {
        sign_in();
        pb::SyncFileTransfer t;
        t.set_url(storage.url("doc"));
        t.set_sha256(core::sha256_hex(content));
        t.set_size(static_cast<std::int64_t>(kSize));
        // The default Prepare answer serves runs that script none of their own, such as the watch
        // delay ones.
        server.set_default("PrepareSyncFile", fake_backend::Reply::of(t));
        server.set_default("CompleteSyncFile", fake_backend::Reply::of(pb::Empty{}));
        pb::CloudFile committed;
        committed.set_id("doc-1");
        committed.set_name("doc.hwp");
        // One above the baseRevision 1 that the queued header carries.
        committed.set_revision(2);
        committed.set_sha256(t.sha256());
        server.set_default("CommitCloudFile", fake_backend::Reply::of(committed));
        // Both sets get the same data folder, so that the upload command finds what the enqueue
        // command stored there.
        cloud_queue::register_commands(registry, {module.session, blocking, data});
        cloud_queue::register_cloud_commands(registry,
                                             {module, drafts, blocking, data, queue_locks});
        // The owner is spliced in without JSON escaping, so kOwner must hold no quotes,
        // backslashes or control characters.
        const std::string header =
            R"({"owner":")" + kOwner + R"(","id":"doc-1","baseRevision":1,"name":"doc.hwp"})";
        // Lays the frame out as a 4-byte header length in host byte order, the JSON header, then
        // the raw content. It is built once and reused by each enqueue.
        frame.resize(4);
        auto length = static_cast<std::uint32_t>(header.size());
        std::memcpy(frame.data(), &length, 4);
        frame.insert(frame.end(), header.begin(), header.end());
        frame.insert(frame.end(), content.begin(), content.end());
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }

    // Stores the token and ties it to the owner. It must run again after a session has been ended,
    // before the next queueing and upload.
    void sign_in() {
        (void)credentials->write(module.session.service(), "session", "t1");
        (void)module.session.remember_owner("t1", kOwner);
    }
    ipc::Answer call(const std::string& name, ipc::Payload payload) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(payload);
        // Blocks the calling thread until the answer is there, so a caller that has to act during
        // a command needs a second thread.
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
    // Queues the document again and answers the new version.
    std::string enqueue() {
        // An error, or an answer without a version, gives an empty string.
        auto a = call("cloud_queue_enqueue", frame);
        return a.is_error() ? std::string() : a.json.value("version", "");
    }
    ipc::Answer upload(const std::string& version) {
        return call("cloud_queue_upload", core::Json{{"owner", kOwner},
                                                     {"id", "doc-1"},
                                                     {"version", version},
                                                     {"headSha256", ""},
                                                     {"copyName", ""}});
    }

    void fresh_object() {
        pb::SyncFileTransfer t;
        // The counter is shared with bare_put and only grows, so object names do not repeat within
        // a process: doc-0, then bare-1, for example.
        t.set_url(storage.url("doc-" + std::to_string(puts++)));
        t.set_sha256(core::sha256_hex(content));
        t.set_size(static_cast<std::int64_t>(kSize));
        // Has to be scripted before the upload starts, since the command asks for its transfer
        // first.
        server.script("PrepareSyncFile", fake_backend::Reply::of(t));
    }
    void bare_commit() {
        pb::CloudFileMutation mutation;
        mutation.set_owner(kOwner);
        mutation.set_id("doc-1");
        mutation.set_file_id("bare");
        mutation.set_name("doc.hwp");
        mutation.set_expected_revision(1);
        pb::CloudFile answer;
        (void)bench_support::bare_call(*stub, &brindle::v1::Brindle::Stub::CommitCloudFile,
                                       mutation, answer);
    }
    // Answers whether the storage took the bytes.
    bool bare_put() {
        // Goes straight to the storage, without Prepare or Complete. Only a 2xx status counts as
        // taken.
        const long status = bench_support::BareStorage(storage).put(
            storage.url("bare-" + std::to_string(puts++)), content);
        return status >= 200 && status <= 299;
    }

    fs::path data;
    std::string content;
    core::Bytes frame;
    int puts = 0;
    // Members are built in this order: drafts needs data, and the dispatcher needs the registry
    // and the task pool. Destruction runs in reverse, so the dispatcher goes before the pools and
    // the registry it was given.
    recovery::Drafts drafts{data};
    cloud_queue::Locks queue_locks;
    ipc::Registry registry;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 4}};
    core::TaskPool tasks{{.name = "task", .max_threads = 8}};
    ipc::Dispatcher dispatcher{registry, tasks};
};

World& world() {
    // Built on first use, which the benchmarks do ahead of their loops, so the setup is not timed.
    // Its destructor removes the folder at exit.
    static World w;
    return w;
}

void upload_ours(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh object each time, as the bare PUT gets.
        w.fresh_object();
        // Queueing hands over the whole 50 MiB again, so it stays in the untimed part.
        std::string version = w.enqueue();
        state.ResumeTiming();
        auto a = w.upload(version);
        // An answer without an error is not enough: the state must also say that the version was
        // uploaded.
        if (a.is_error() || a.json.value("state", "") != "uploaded")
            state.SkipWithError(core::dump_json(a.json).c_str());
    }
    // Both sides count kSize per iteration, so 10 iterations make 524,288,000 bytes and the rates
    // compare directly.
    state.SetBytesProcessed(state.iterations() * kSize);
}
void upload_reference(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        if (!w.bare_put()) state.SkipWithError("the storage refused the bare upload");
        w.bare_commit();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// The epoch moves at a varying point of a watch tick, as a sign-out would.
void watch_delay_ours(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration ended the session, so each one signs in anew before it queues.
        w.sign_in();
        std::string version = w.enqueue();
        // Counted before the upload starts. Taken later, the count could already include the PUT,
        // and the loop below would wait for another request.
        std::size_t before = w.storage.requests().size();
        // Set before the upload thread exists, so that its PUT meets the stall.
        w.storage.script({.stall = true});
        // The thread borrows version by reference. This is sound because answer.get() below waits
        // for it within the same iteration.
        auto answer = std::async(std::launch::async, [&] { return w.upload(version); });
        while (w.storage.requests().size() == before)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(state.iterations() * 37 % 200));
        // The clock covers ending the session and the wait for the command's answer, not the
        // stalled time before it.
        state.ResumeTiming();
        (void)w.module.session.end_session(w.module.session.token(), w.module.session.epoch());
        auto a = answer.get();
        // Only an error with status 409 counts. A missing status reads as 0 and fails the run too.
        if (!a.is_error() || a.json.value("status", 0) != 409)
            state.SkipWithError(core::dump_json(a.json).c_str());
    }
    // The last iteration leaves the session ended, and World is shared with the other benchmarks.
    world().sign_in();
}
void watch_delay_reference(benchmark::State& state) {
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

// Real time, because much of the work runs on other threads, which the benchmark thread's CPU time
// would miss.
BENCHMARK(upload_ours)->Name("cloud_upload_50mib/ours")->UseRealTime();
BENCHMARK(upload_reference)->Name("cloud_upload_50mib/reference")->UseRealTime();
// A fixed count, as an iteration mostly waits and the library would otherwise choose how many to
// run.
BENCHMARK(watch_delay_ours)->Name("upload_watch_delay/ours")->UseRealTime()->Iterations(10);
BENCHMARK(watch_delay_reference)
    ->Name("upload_watch_delay/reference")
    ->UseRealTime()
    ->Iterations(10);

BENCHMARK_MAIN();
