// AI connections against loopback stand-ins:
//   relay_sse_1000_events: a relayed SSE stream of 1000 events (head, data
//     frames, done on the channel) beside reading the same stream with a
//     bare libcurl transfer; items are events.
//   sign_in_handover: from a newer start in the sign-in slot until the
//     replaced operation, blocked on the loopback listener, has answered 499
//     and its port can be bound again, beside stopping a bare thread blocked
//     on the same kind of listener and binding its port.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <condition_variable>
#include <future>

#include "account/callback.hpp"
#include "connections/only_latest.hpp"
#include "connections/relay.hpp"
#include "fake_provider.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int kEvents = 1000;

std::vector<std::string> events() {
    std::vector<std::string> out;
    for (int i = 0; i < kEvents; ++i)
        out.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"토큰 " + std::to_string(i) +
                      "\"}}]}\n\n");
    return out;
}

struct Streams {
    Streams() {
        provider.set_pause(std::chrono::microseconds(0));
        provider.set_reply(200, events());
        connections::Settings s{provider.origin(), "", "", "", "", ""};
        module = std::make_unique<connections::Module>(dir.path(), dir / "cache", store, tasks, s);
        id = connections::save(*module, {"", connections::Kind::openai, "b", "", nullptr}, "k")->id;
    }
    fake_provider::FakeProvider provider;
    testing_support::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> store =
        std::make_shared<platform::MemoryCredentialStore>();
    core::TaskPool tasks{{"bench", 8}};
    std::unique_ptr<connections::Module> module;
    std::string id;
};

Streams& streams() {
    static Streams s;
    return s;
}

// Counts the frames until done.
class Done : public ipc::ChannelSink {
  public:
    bool send(std::uint32_t, const core::Json& message) override {
        if (message["kind"] == "done") {
            std::lock_guard guard(mutex_);
            done_ = true;
            cv_.notify_all();
        }
        return true;
    }
    void wait() {
        std::unique_lock guard(mutex_);
        cv_.wait(guard, [&] { return done_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

void relay_ours(benchmark::State& state) {
    auto& s = streams();
    for (auto _ : state) {
        auto sink = std::make_shared<Done>();
        auto started = connections::ai_connection_fetch(*s.module, s.id, "POST", "/chat", "{}",
                                                        ipc::Channel(1, sink));
        if (!started) state.SkipWithError(started.error().message.c_str());
        sink->wait();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

void relay_reference(benchmark::State& state) {
    auto& s = streams();
    std::string url = s.provider.origin() + "/chat";
    for (auto _ : state) {
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void handover_ours(benchmark::State& state) {
    core::TaskPool tasks{{"bench-slot", 8}};
    for (auto _ : state) {
        state.PauseTiming();
        std::promise<std::uint16_t> bound;
        auto first = std::async(std::launch::async, [&] {
            return connections::only_latest(
                connections::SIGN_IN, tasks, [&](std::stop_token stop) -> account::Done {
                    auto listener = account::Listener::bind(0);
                    bound.set_value(listener->port());
                    auto got = account::wait_for_callback(*listener, "state", stop);
                    if (!got) return account::fail(got.error());
                    return {};
                });
        });
        std::uint16_t port = bound.get_future().get();
        state.ResumeTiming();
        auto second = std::async(std::launch::async, [&] {
            return connections::only_latest(connections::SIGN_IN, tasks,
                                            [](std::stop_token) -> account::Done { return {}; });
        });
        if (first.get().error().status != 499) state.SkipWithError("not canceled");
        while (!account::Listener::bind(port)) {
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
            auto listener = account::Listener::bind(0);
            bound.set_value(listener->port());
            (void)account::wait_for_callback(*listener, "state", stop);
        });
        std::uint16_t port = bound.get_future().get();
        state.ResumeTiming();
        waiter.request_stop();
        waiter.join();
        while (!account::Listener::bind(port)) {
        }
    }
}

}  // namespace

BENCHMARK(relay_ours)->Name("relay_sse_1000_events/ours")->UseRealTime();
BENCHMARK(relay_reference)->Name("relay_sse_1000_events/reference")->UseRealTime();
BENCHMARK(handover_ours)->Name("sign_in_handover/ours")->UseRealTime()->Iterations(50);
BENCHMARK(handover_reference)->Name("sign_in_handover/reference")->UseRealTime()->Iterations(50);

BENCHMARK_MAIN();
