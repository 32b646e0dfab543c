// Dispatch overhead: a trivial task command through the in-process dispatcher
// (decode, task hand-off, answer) beside a bare function call through the same
// task pool with the same one-shot answer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/runtime.hpp"
#include "echo_command.hpp"

namespace {

core::TaskPool& pool() {
    static core::TaskPool p({.name = "bench", .max_threads = 4});
    return p;
}

void dispatch_task(benchmark::State& state) {
    bench_support::EchoCommand echo(pool());
    for (auto _ : state) echo.round_trip();
    state.SetItemsProcessed(state.iterations());
}

void bare_call(benchmark::State& state) {
    std::stop_source never;
    for (auto _ : state) {
        core::OneShot<core::Json> slot;
        auto sender = std::make_shared<core::OneShot<core::Json>::Sender>(slot.sender());
        pool().spawn([sender](std::stop_token) { sender->send(core::Json(7)); });
        benchmark::DoNotOptimize(slot.wait(never.get_token()));
    }
    state.SetItemsProcessed(state.iterations());
}

// Time from requesting cancellation to the end of a 10-minute cancellable
// wait, beside waking a plain condition variable wait.
void cancel_wait(benchmark::State& state) {
    for (auto _ : state) {
        std::stop_source stop;
        std::atomic<bool> waiting{false};
        std::thread t([&] {
            waiting = true;
            core::sleep_for(stop.get_token(), std::chrono::minutes(10));
        });
        while (!waiting) std::this_thread::yield();
        stop.request_stop();
        t.join();
    }
}

void notify_wait(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::atomic<bool> waiting{false};
        std::thread t([&] {
            std::unique_lock l(m);
            waiting = true;
            cv.wait_for(l, std::chrono::minutes(10), [&] { return done; });
        });
        while (!waiting) std::this_thread::yield();
        {
            std::lock_guard l(m);
            done = true;
        }
        cv.notify_all();
        t.join();
    }
}

}  // namespace

BENCHMARK(cancel_wait)->Name("cancel_blocking_wait/ours")->UseRealTime();
BENCHMARK(notify_wait)->Name("cancel_blocking_wait/reference")->UseRealTime();
BENCHMARK(dispatch_task)->Name("dispatch_task_command/ours")->UseRealTime();
BENCHMARK(bare_call)->Name("dispatch_task_command/reference")->UseRealTime();
BENCHMARK_MAIN();
