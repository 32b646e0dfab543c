// Queueing a document for the cloud through cloud_queue_enqueue. A 50 MiB
// document beside the physical floor of writing it: the same bytes, where
// the command finds them (in a request frame just received), written with
// one write, an fsync, a rename and a folder flush. "/dd" is the same floor
// with dd reading the bytes from the page cache; it is often faster than
// any write from a freshly filled buffer on this machine kind, since dd
// copies through a small buffer that stays warm. A small document joining a
// queue of 10,000 records beside the same with 10, which shows what reading
// every record on each merge (the quota) costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "cloud_queue/commands.hpp"
#include "core/unique_fd.hpp"
#include "document_bench.hpp"
#include "file_io/replace.hpp"
#include "support/dispatch.hpp"

namespace fs = std::filesystem;
using bench_support::document;
using bench_support::work_dir;

namespace {

// The enqueue command wired as the program wires it, for a signed-in owner.
struct Queue {
    Queue() {
        (void)credentials->write(session.service(), "session", "t1");
        (void)session.remember_owner("t1", "owner-1");
        cloud_queue::register_commands(registry, {session, blocking, work_dir()});
    }

    static core::Bytes frame(const std::string& id, std::span<const std::uint8_t> document) {
        std::string header =
            R"({"owner":"owner-1","id":")" + id + R"(","baseRevision":1,"name":"문서.hwp"})";
        auto n = static_cast<std::uint32_t>(header.size());
        core::Bytes body(4 + header.size() + document.size());
        for (int i = 0; i < 4; ++i) body[i] = std::uint8_t(n >> (8 * i));
        std::copy(header.begin(), header.end(), body.begin() + 4);
        std::copy(document.begin(), document.end(), body.begin() + 4 + header.size());
        return body;
    }

    bool enqueue(core::Bytes body) {
        ipc::Request request;
        request.name = "cloud_queue_enqueue";
        request.payload = std::move(body);
        return !testing_support::dispatch_and_wait(dispatcher, std::move(request)).is_error();
    }

    fs::path root() const { return work_dir() / "accounts" / "owner-1" / "backups"; }

    std::shared_ptr<platform::MemoryCredentialStore> credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    account::Session session{credentials, "https://backend.example"};
    ipc::Registry registry;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 2}};
    core::TaskPool tasks{{.name = "task", .max_threads = 2}};
    ipc::Dispatcher dispatcher{registry, tasks};
};

Queue& queue() {
    static Queue q;
    return q;
}

void enqueue_50MiB_ours(benchmark::State& state) {
    for (auto _ : state) {
        // The request body is the transport's, made before the command runs.
        state.PauseTiming();
        core::Bytes body = Queue::frame("large", document());
        state.ResumeTiming();
        if (!queue().enqueue(std::move(body))) {
            state.SkipWithError("enqueue failed");
            break;
        }
    }
    bench_support::count_documents(state);
}

// The physical floor of the same work: the document's bytes, as they sit in
// a request frame just received, written to a new file with one write, an
// fsync, a rename over the target and a flush of the folder.
void enqueue_50MiB_floor(benchmark::State& state) {
    const fs::path target = work_dir() / "floor.bin";
    const fs::path temp = work_dir() / ".floor.bin.tmp";
    for (auto _ : state) {
        state.PauseTiming();
        core::Bytes body = Queue::frame("large", document());
        auto bytes = std::span(body).subspan(body.size() - document().size());
        state.ResumeTiming();
        core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd || !file_io::write_all(fd.get(), bytes) || !file_io::sync_fd(fd.get())) {
            state.SkipWithError("write failed");
            break;
        }
        fd.reset();
        fs::rename(temp, target);
        (void)file_io::sync_folder(work_dir());
    }
    bench_support::count_documents(state);
}

// A queue holding `records` other pending documents, then one small
// document enqueued again and again.
void enqueue_small(benchmark::State& state, int records) {
    fs::remove_all(queue().root());
    fs::create_directories(queue().root());
    for (int i = 0; i < records; ++i) {
        cloud_queue::Pending r;
        r.id = "other-" + std::to_string(i);
        r.version = "v" + std::to_string(i);
        r.name = "다른 문서 " + std::to_string(i) + ".hwp";
        r.sha256 = std::string(64, 'a');
        r.size = 1000;
        r.pending = true;
        r.base_revision = 3;
        (void)cloud_queue::save_record(queue().root(), r);
    }
    const std::vector<std::uint8_t> small(4096, 'x');
    for (auto _ : state) {
        if (!queue().enqueue(Queue::frame("small", small))) {
            state.SkipWithError("enqueue failed");
            break;
        }
    }
}

void enqueue_small_ours(benchmark::State& state) {
    enqueue_small(state, 10'000);
}
void enqueue_small_reference(benchmark::State& state) {
    enqueue_small(state, 10);
}

}  // namespace

BENCHMARK(enqueue_50MiB_ours)
    ->Name("queue_enqueue_50MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_support::save_floor)
    ->Name("queue_enqueue_50MiB/dd")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(enqueue_50MiB_floor)
    ->Name("queue_enqueue_50MiB/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(enqueue_small_ours)
    ->Name("queue_enqueue_among_10000/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(enqueue_small_reference)
    ->Name("queue_enqueue_among_10000/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
