// Copilot answers against the fake runtime (tests/peers) as a child process:
//   copilot_stream_1000_deltas: a chat answer of 1,000 deltas relayed as
//     frames through ai_connection_fetch, beside the runtime client alone
//     reading the same session's 1,000 events in the same run; the counters
//     event_median_us and event_p99_us give the gap between consecutive
//     events as the page (ours) or the client (reference) receives them.
//   copilot_first_request: a model-list request that starts the runtime
//     (spawn, connect, ping, models.list), beside spawning the fake and its
//     connect and ping alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "connections/copilot.hpp"
#include "connections/copilot/access.hpp"
#include "connections/copilot/rpc.hpp"
#include "connections/copilot/runtime.hpp"
#include "connections/copilot/runtime_files.hpp"
#include "connections/relay.hpp"
#include "core/child_process.hpp"
#include "core/crypto.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Both stream benchmarks count this many items per iteration, and Stream_Ours takes fewer data
// frames as a failure. The model name "deltas:1000" in kBody and in Stream_Reference spells the
// number again, so change all three together.
constexpr int kDeltas = 1000;

fs::path fake_program() {
    return fs::path(SORREL_SOURCE_DIR) / "tests/peers/fake_copilot_runtime/fake-copilot-runtime";
}

// One module with one saved copilot connection, whose runtime is the fake program laid out in a
// temporary folder. Members are destroyed in reverse order, so module goes before the store, the
// task pool and the folder it was built on; keep it declared after them.
struct Setup {
    Setup() {
        connections::Settings settings = connections::Settings::standard();
        // Must equal the last part of the folder made below, where the fake is copied.
        settings.copilot_runtime_version = "1";
        module =
            std::make_unique<connections::Module>(dir.path(), fs::path(), store, tasks, settings);
        fs::path folder = dir / "copilot-runtime" / "1";
        fs::create_directories(folder);
        fs::copy_file(fake_program(), folder / "copilot-runtime");
        testing_support::write_file(folder / "runtime.node", "companion");
        // Digests are taken from the files just written, so the manifest agrees with the copies
        // even after the fake changes. Both files must be in place first.
        auto digest = [](const fs::path& p) {
            return core::sha256_hex(testing_support::read_file(p));
        };
        (void)connections::copilot::write_manifest(
            folder, {digest(folder / "copilot-runtime"), digest(folder / "runtime.node")});
        id = connections::save(*module, {"", connections::Kind::copilot, "b", "", nullptr},
                               connections::copilot::Grant{std::nullopt, "gho_bench"}.text())
                 ->id;
    }
    testing_support::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"bench", 8}};
    std::unique_ptr<connections::Module> module;
    std::string id;
};

Setup& setup() {
    // Built on the first call and kept for the whole program, so Stream_Ours and First_Ours share
    // one module. What one leaves running the other finds, which is why the first warms the
    // runtime up and the second forgets the connection before each timed request.
    static Setup s;
    return s;
}

// The arrival time of every data frame until done.
class Arrivals : public ipc::ChannelSink {
  public:
    bool send(std::uint32_t, const core::Json& message) override {
        std::lock_guard lock(mutex_);
        if (message["kind"] == "data") times_.push_back(Clock::now());
        // A failed answer ends the wait too, so the caller gets a short or empty list instead of
        // blocking. Neither closing frame adds a time.
        if (message["kind"] == "done" || message["kind"] == "failed") {
            done_ = true;
            cv_.notify_all();
        }
        return true;
    }
    std::vector<Clock::time_point> wait() {
        std::unique_lock lock(mutex_);
        // The predicate lets wait() return at once when the closing frame came before the call.
        // done_ is never reset, so each request needs its own Arrivals.
        cv_.wait(lock, [&] { return done_; });
        return times_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::vector<Clock::time_point> times_;
};

// Sorts the gaps in place and reads both figures by index: 999 gaps give index 499 for the median
// and 999 * 99 / 100 = 989 for the 99th percentile. With no gaps the counters are left out.
void gaps(benchmark::State& state, std::vector<double>& all) {
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    state.counters["event_median_us"] = all[all.size() / 2];
    state.counters["event_p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
}

// Appends the gaps of one stream in microseconds: 1,000 times give 999 gaps, while none or one
// give nothing. It is called once per stream, so the pause between two iterations never counts as
// a gap.
void add_gaps(const std::vector<Clock::time_point>& times, std::vector<double>& all) {
    for (std::size_t i = 1; i < times.size(); ++i)
        all.push_back(std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
}

const std::string kBody = R"({"model":"deltas:1000","messages":[{"role":"user","content":"Hi"}]})";

void Stream_Ours(benchmark::State& state) {
    Setup& s = setup();
    // The runtime is started before the clock runs, as for the reference.
    auto warm = std::make_shared<Arrivals>();
    // The wait is entered only if the fetch started, since only a closing frame ends it.
    if (connections::ai_connection_fetch(*s.module, s.id, "GET", "/models", std::nullopt,
                                         ipc::Channel(1, warm)))
        warm->wait();
    std::vector<double> all;
    for (auto _ : state) {
        auto arrivals = std::make_shared<Arrivals>();
        auto started = connections::ai_connection_fetch(
            *s.module, s.id, "POST", "/chat/completions", kBody, ipc::Channel(1, arrivals));
        if (!started) state.SkipWithError(started.error().message.c_str());
        auto times = arrivals->wait();
        add_gaps(times, all);
        // A stream that failed midway still returns from wait(), so the number of data frames is
        // what shows it was cut off.
        if (times.size() < kDeltas) state.SkipWithError("short stream");
    }
    state.SetItemsProcessed(state.iterations() * kDeltas);
    gaps(state, all);
}

// The fake as a bare child process, with an RpcClient on its pipes and no module in between. The
// client is declared last and so destroyed first, before the child whose pipes it took; the home
// folder outlives both.
struct Direct {
    Direct() {
        core::SpawnOptions options;
        // Both pipes must be asked for here, because the client below takes over the child's stdin
        // and stdout.
        options.pipe_stdin = options.pipe_stdout = true;
        options.set_env = {{"COPILOT_HOME", (home.path()).string()}};
        child.emplace(std::move(*core::Child::spawn(fake_program(), {}, options)));
        client = std::make_unique<connections::copilot::RpcClient>(std::move(child->stdin_pipe()),
                                                                   std::move(child->stdout_pipe()));
    }
    testing_support::TempDir home;
    std::optional<core::Child> child;
    std::unique_ptr<connections::copilot::RpcClient> client;
};

// One process serves all iterations of a run, started and greeted before the loop. Each iteration
// opens and releases its own session, and both steps are timed.
void Stream_Reference(benchmark::State& state) {
    Direct direct;
    (void)connections::copilot::handshake(*direct.client, {});
    std::vector<double> all;
    for (auto _ : state) {
        connections::copilot::SessionConfig config{"deltas:1000", "", {}, {}, std::nullopt};
        auto session = connections::copilot::create_session(*direct.client, config, {});
        // Subscribing comes before sending, so the first events of the answer already have a
        // reader.
        auto events = direct.client->subscribe(*session);
        (void)connections::copilot::send_message(*direct.client, *session, "Hi",
                                                 core::Json::array(), {});
        std::vector<Clock::time_point> times;
        for (;;) {
            auto next = events.next({});
            if (next.got != connections::copilot::Subscription::Got::event) break;
            // Every event is timed, not just deltas, and session.idle is recorded before it ends
            // the loop. The gaps therefore cover the session's whole run of events.
            times.push_back(Clock::now());
            if (next.event.type == "session.idle") break;
        }
        add_gaps(times, all);
        connections::copilot::release_session(*direct.client, *session, {});
    }
    state.SetItemsProcessed(state.iterations() * kDeltas);
    gaps(state, all);
}

void First_Ours(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        // Forgetting the connection makes the next request start the runtime again; without it,
        // only the first iteration would measure a start. The clock is paused so that dropping the
        // old one is not counted.
        connections::copilot::forget_connection(*s.module->copilot, "", {});
        state.ResumeTiming();
        auto arrivals = std::make_shared<Arrivals>();
        auto started = connections::ai_connection_fetch(*s.module, s.id, "GET", "/models",
                                                        std::nullopt, ipc::Channel(1, arrivals));
        if (!started) state.SkipWithError(started.error().message.c_str());
        // The model list arrives as data frames, so an empty list of times means the request
        // closed without an answer.
        if (arrivals->wait().empty()) state.SkipWithError("no model list");
    }
}

void First_Reference(benchmark::State& state) {
    for (auto _ : state) {
        Direct direct;
        if (!connections::copilot::handshake(*direct.client, {})) state.SkipWithError("no ping");
        state.PauseTiming();
        // The client goes before the child, as in Direct's own destruction order, and with the
        // clock stopped, so ending the process stays out of the figure.
        direct.client.reset();
        direct.child.reset();
        state.ResumeTiming();
    }
}

}  // namespace

// Real time is used here and below because the work runs in the child process and on other
// threads, which the benchmark thread's CPU time would miss.
BENCHMARK(Stream_Ours)
    ->Name("copilot_stream_1000_deltas/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Stream_Reference)
    ->Name("copilot_stream_1000_deltas/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(First_Ours)
    ->Name("copilot_first_request/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(First_Reference)
    ->Name("copilot_first_request/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
