// AI connections against loopback stand-ins:
//   relay_sse_1000_events: a relayed SSE stream of 1000 events (head, data
//     frames, done on the channel) beside reading the same stream with a
//     bare libcurl transfer that keeps its connection; items are events.
//   relay_event_latency_p50, _p99: 500 events, one every millisecond, each
//     carrying the time it was written; the median and 99th percentile of
//     the delays until an event reaches the page's channel (ours) or
//     libcurl's write callback (reference), one figure per stream.
//   command_round_trip: a trivial task command through the dispatcher while
//     200 relayed streams run on the same task pool (ours), beside none
//     running (reference).
//   cancel_to_close: from cancelling a running relayed stream until the
//     provider sees its connection closed, beside aborting a bare libcurl
//     transfer the same way (waking its wait and removing it).
//   sign_in_handover: from a newer start in the sign-in slot until the
//     replaced operation, blocked on the loopback listener, has answered 499
//     and its port can be bound again, beside stopping a bare thread blocked
//     on the same kind of listener and binding its port.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>

#include "connections/only_latest.hpp"
#include "connections/relay.hpp"
#include "echo_command.hpp"
#include "fake_provider.hpp"
#include "loopback/callback.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 1000;
constexpr int kTimedEvents = 500;
constexpr int kStreams = 200;

std::vector<std::string> events() {
    std::vector<std::string> out;
    for (int i = 0; i < kEvents; ++i)
        out.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"토큰 " + std::to_string(i) +
                      "\"}}]}\n\n");
    return out;
}

// A provider stand-in with one openai connection pointing at it. The task
// pool is as large as the program's.
struct Streams {
    Streams(std::vector<std::string> pieces, std::chrono::microseconds pause)
        : provider(kStreams + 8) {
        provider.set_pause(pause);
        provider.set_reply(200, std::move(pieces));
        connections::Settings s{provider.origin(), "", "", "", "", ""};
        module = std::make_unique<connections::Module>(dir.path(), dir / "cache", store, tasks, s);
        id = connections::save(*module, {"", connections::Kind::openai, "b", "", nullptr}, "k")->id;
    }
    fake_provider::FakeProvider provider;
    testing_support::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"bench", 256}};
    std::unique_ptr<connections::Module> module;
    std::string id;
};

Streams& streams() {
    static Streams s(events(), std::chrono::microseconds(0));
    return s;
}

Streams& timed() {
    static Streams s(std::vector<std::string>(kTimedEvents, "data: {t}\n\n"),
                     std::chrono::microseconds(1000));
    return s;
}

// Each event's delay from the stamp it carries until it is read. Events may
// arrive split or several in one piece.
struct Delays {
    std::vector<double> seconds;
    std::string partial;

    void note(std::string_view text) {
        const auto now = Clock::now().time_since_epoch();
        partial += text;
        std::size_t end;
        while ((end = partial.find("\n\n")) != std::string::npos) {
            const long long sent = std::stoll(partial.substr(6, end - 6));
            seconds.push_back(static_cast<double>(std::chrono::nanoseconds(now).count() - sent) /
                              1e9);
            partial.erase(0, end + 2);
        }
    }
    // The percentile `p` of the delays noted so far; forgets them.
    double take(std::int64_t p) {
        if (seconds.empty()) return 0;
        std::sort(seconds.begin(), seconds.end());
        const double at = seconds[std::min(seconds.size() - 1,
                                           seconds.size() * static_cast<std::size_t>(p) / 100)];
        seconds.clear();
        partial.clear();
        return at;
    }
};

// Waits for a relayed request's first data frame and for its done frame;
// with `delays`, notes each event's delay.
class Sink : public ipc::ChannelSink {
  public:
    explicit Sink(Delays* delays = nullptr) : delays_(delays) {}
    bool send(std::uint32_t, const core::Json& message) override {
        const auto& kind = message["kind"];
        if (kind == "data") {
            if (delays_) delays_->note(message["text"].get_ref<const std::string&>());
            if (!data_.exchange(true)) signal();
        } else if (kind == "done" || kind == "failed") {
            done_ = true;
            signal();
        }
        return true;
    }
    void wait_done() {
        wait([&] { return done_.load(); });
    }
    // False when the stream ended first: a benchmark then fails rather than
    // waits for ever.
    bool wait_data() {
        wait([&] { return data_.load() || done_.load(); });
        return data_;
    }

  private:
    void signal() {
        std::lock_guard guard(mutex_);
        cv_.notify_all();
    }
    template <class F>
    void wait(F ready) {
        std::unique_lock guard(mutex_);
        cv_.wait(guard, ready);
    }

    Delays* delays_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> data_{false}, done_{false};
};

std::uint32_t relay(Streams& s, const std::string& method, const std::string& path,
                    std::shared_ptr<Sink> sink, benchmark::State& state) {
    auto started = connections::ai_connection_fetch(
        *s.module, s.id, method, path,
        method == "POST" ? std::optional<std::string>("{}") : std::nullopt, ipc::Channel(1, sink));
    if (!started) {
        state.SkipWithError(started.error().message.c_str());
        return 0;
    }
    return *started;
}

void relay_ours(benchmark::State& state) {
    auto& s = streams();
    for (auto _ : state) {
        auto sink = std::make_shared<Sink>();
        if (!relay(s, "POST", "/chat", sink, state)) break;
        sink->wait_done();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

void relay_reference(benchmark::State& state) {
    auto& s = streams();
    std::string url = s.provider.origin() + "/chat";
    // One easy handle throughout: it keeps its connection, as the relay's
    // shared client does.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    for (auto _ : state) curl_easy_perform(c);
    curl_easy_cleanup(c);
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// Each iteration streams the timed events; its time is the percentile
// range(0) of their delays.
void latency_ours(benchmark::State& state) {
    auto& s = timed();
    Delays delays;
    for (auto _ : state) {
        auto sink = std::make_shared<Sink>(&delays);
        if (!relay(s, "POST", "/chat", sink, state)) break;
        sink->wait_done();
        state.SetIterationTime(delays.take(state.range(0)));
    }
}

std::size_t note_delays(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Delays*>(user)->note({data, size * count});
    return size * count;
}

void latency_reference(benchmark::State& state) {
    auto& s = timed();
    std::string url = s.provider.origin() + "/chat";
    Delays delays;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, note_delays);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &delays);
    for (auto _ : state) {
        curl_easy_perform(c);
        state.SetIterationTime(delays.take(state.range(0)));
    }
    curl_easy_cleanup(c);
}

// A trivial task command's round trip; range(0) relayed streams run meanwhile.
void round_trip(benchmark::State& state) {
    auto& s = streams();
    // About as fast as a model writes tokens.
    s.provider.set_endless_pause(std::chrono::milliseconds(20));
    std::vector<std::uint32_t> running;
    std::vector<std::shared_ptr<Sink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        auto sink = std::make_shared<Sink>();
        running.push_back(relay(s, "GET", "/endless", sink, state));
        sinks.push_back(sink);
    }
    int streaming = 0;
    for (auto& sink : sinks) streaming += sink->wait_data();
    if (streaming < state.range(0)) state.SkipWithError("a stream ended before its first event");

    bench_support::EchoCommand echo(s.tasks);
    for (auto _ : state) echo.round_trip();
    const int closes = s.provider.endless_closes();
    for (auto id : running) connections::ai_connection_cancel(*s.module, id);
    s.provider.wait_endless_closes(closes + streaming);
    s.tasks.wait_idle();
}

// The provider notices a closed connection at its next write: it writes
// often, so that this adds little to either figure.
constexpr std::chrono::microseconds kCancelPause{200};

void cancel_ours(benchmark::State& state) {
    auto& s = streams();
    s.provider.set_endless_pause(kCancelPause);
    for (auto _ : state) {
        auto sink = std::make_shared<Sink>();
        const std::uint32_t id = relay(s, "GET", "/endless", sink, state);
        if (!id) break;
        if (!sink->wait_data()) {
            state.SkipWithError("a stream ended before its first event");
            break;
        }
        const int closes = s.provider.endless_closes();
        const auto start = Clock::now();
        connections::ai_connection_cancel(*s.module, id);
        s.provider.wait_endless_closes(closes + 1);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        s.tasks.wait_idle();
    }
}

struct FirstPiece {
    std::promise<void> promise;
    bool told = false;
};

std::size_t first_piece(char*, std::size_t size, std::size_t count, void* user) {
    auto* f = static_cast<FirstPiece*>(user);
    if (!std::exchange(f->told, true)) f->promise.set_value();
    return size * count;
}

void cancel_reference(benchmark::State& state) {
    auto& s = streams();
    s.provider.set_endless_pause(kCancelPause);
    const std::string url = s.provider.origin() + "/endless";
    for (auto _ : state) {
        FirstPiece data;
        auto arrived = data.promise.get_future();
        std::atomic<bool> abort{false};
        CURLM* m = curl_multi_init();
        std::thread transfer([&] {
            CURL* c = curl_easy_init();
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, first_piece);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &data);
            curl_multi_add_handle(m, c);
            int running = 1;
            while (running && !abort) {
                curl_multi_perform(m, &running);
                if (!abort) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
            }
            curl_multi_remove_handle(m, c);
            curl_easy_cleanup(c);
        });
        arrived.wait();
        const int closes = s.provider.endless_closes();
        const auto start = Clock::now();
        abort = true;
        curl_multi_wakeup(m);
        s.provider.wait_endless_closes(closes + 1);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        transfer.join();
        curl_multi_cleanup(m);
    }
}

void handover_ours(benchmark::State& state) {
    core::TaskPool tasks{{"bench-slot", 8}};
    for (auto _ : state) {
        state.PauseTiming();
        std::promise<std::uint16_t> bound;
        auto first = std::async(std::launch::async, [&] {
            return connections::only_latest(
                connections::SIGN_IN, tasks, [&](std::stop_token stop) -> core::Status {
                    auto listener = loopback::Listener::bind(0);
                    bound.set_value(listener->port());
                    auto got = loopback::wait_for_callback(*listener, "state", stop);
                    if (!got) return std::unexpected(std::move(got.error()));
                    return {};
                });
        });
        std::uint16_t port = bound.get_future().get();
        state.ResumeTiming();
        auto second = std::async(std::launch::async, [&] {
            return connections::only_latest(connections::SIGN_IN, tasks,
                                            [](std::stop_token) -> core::Status { return {}; });
        });
        if (account::Failure::of(first.get().error()).status != 499)
            state.SkipWithError("not canceled");
        while (!loopback::Listener::bind(port)) {
        }
        state.PauseTiming();
        second.get();
        state.ResumeTiming();
    }
}

void handover_reference(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::promise<std::uint16_t> bound;
        std::jthread waiter([&](std::stop_token stop) {
            auto listener = loopback::Listener::bind(0);
            bound.set_value(listener->port());
            (void)loopback::wait_for_callback(*listener, "state", stop);
        });
        std::uint16_t port = bound.get_future().get();
        state.ResumeTiming();
        waiter.request_stop();
        waiter.join();
        while (!loopback::Listener::bind(port)) {
        }
    }
}

}  // namespace

BENCHMARK(relay_ours)->Name("relay_sse_1000_events/ours")->UseRealTime();
BENCHMARK(relay_reference)->Name("relay_sse_1000_events/reference")->UseRealTime();
BENCHMARK(latency_ours)
    ->Name("relay_event_latency_p50/ours")
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(4);
BENCHMARK(latency_reference)
    ->Name("relay_event_latency_p50/reference")
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(4);
BENCHMARK(latency_ours)
    ->Name("relay_event_latency_p99/ours")
    ->Arg(99)
    ->UseManualTime()
    ->Iterations(4);
BENCHMARK(latency_reference)
    ->Name("relay_event_latency_p99/reference")
    ->Arg(99)
    ->UseManualTime()
    ->Iterations(4);
BENCHMARK(round_trip)->Name("command_round_trip/ours")->Arg(kStreams)->UseRealTime();
BENCHMARK(round_trip)->Name("command_round_trip/reference")->Arg(0)->UseRealTime();
BENCHMARK(cancel_ours)->Name("cancel_to_close/ours")->UseManualTime()->Iterations(50);
BENCHMARK(cancel_reference)->Name("cancel_to_close/reference")->UseManualTime()->Iterations(50);
BENCHMARK(handover_ours)->Name("sign_in_handover/ours")->UseRealTime()->Iterations(50);
BENCHMARK(handover_reference)->Name("sign_in_handover/reference")->UseRealTime()->Iterations(50);

BENCHMARK_MAIN();
