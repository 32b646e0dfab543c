// The asynchronous runtime: a pool of worker threads for command tasks and a
// separate blocking pool for file, font and clipboard work. Every task gets a
// std::stop_token; every blocking wait in the program takes one and ends when
// it is requested.
//
// Pools grow on demand up to their limit, so a long stream occupies one thread
// and never starves other tasks. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/stop.hpp"

namespace core {

// The stop token of the task running on this thread (a never-stopping token
// outside a task). Lets deep helpers honour cancellation without plumbing.
std::stop_token current_stop_token();

// Handle of one spawned task: request its cancellation.
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::stop_source source) : source_(std::move(source)) {}
    void cancel() { source_.request_stop(); }
    std::stop_token token() const { return source_.get_token(); }

  private:
    std::stop_source source_{std::nostopstate};
};

class TaskPool {
  public:
    struct Options {
        std::string name = "task";
        std::size_t max_threads = 64;
    };

    explicit TaskPool(Options options);
    // Requests stop of every task, then joins all threads.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues `work`; it runs with its own stop token, which is also stopped
    // when the pool shuts down. Exceptions escaping `work` are swallowed here
    // (each command's edge turns them into an answer before that).
    TaskHandle spawn(std::function<void(std::stop_token)> work);

    // Blocks until no task is queued or running.
    void wait_idle();
    // Like wait_idle, but gives up when `stop` is requested; true when idle.
    bool wait_idle(std::stop_token stop);
    std::size_t busy() const;

  private:
    struct Job {
        std::function<void(std::stop_token)> work;
        std::stop_source source;
    };
    void worker_loop();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    std::deque<Job> queue_;
    std::vector<std::jthread> threads_;
    std::size_t idle_threads_ = 0;
    std::size_t running_ = 0;
    std::stop_source shutdown_;
};

// Sleeps for `duration` unless `stop` is requested first. True when the full
// time passed, false when cancelled.
bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration);

template <class T>
struct TimeLimited {
    T value;
    bool timed_out = false;
};

// Runs `work` with a stop token of its own that is requested when `stop` is,
// or once `limit` has passed (a timer thread of ours keeps the time, so the
// limit covers every wait inside `work`). Says whether the limit ended it.
template <class F>
TimeLimited<std::invoke_result_t<F&, std::stop_token>> run_within(
    std::stop_token stop, std::chrono::steady_clock::duration limit, F&& work) {
    LinkedStop limited(std::move(stop));
    std::atomic<bool> timed_out{false};
    std::jthread timer([&](std::stop_token cancelled) {
        if (!sleep_for(cancelled, limit)) return;
        timed_out = true;
        limited.request_stop();
    });
    auto value = work(limited.token());
    timer.request_stop();
    timer.join();
    return {std::move(value), timed_out.load()};
}

// A channel that holds one message. The receiving side waits with a stop token;
// the sending side may be gone, in which case the receiver learns it at once.
template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::optional<T> value;
        bool closed = false;
    };

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        ~Sender() { close(); }
        // Sends once; later sends are dropped. False when already sent.
        bool send(T value) {
            if (!state_) return false;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->closed) return false;
                state_->value = std::move(value);
                state_->closed = true;
            }
            state_->cv.notify_all();
            state_.reset();
            return true;
        }

      private:
        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->closed = true;
            }
            state_->cv.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    OneShot() : state_(std::make_shared<State>()) {}
    Sender sender() { return Sender(state_); }

    // The message, or nullopt when the sender closed without one or `stop`
    // was requested first.
    std::optional<T> wait(std::stop_token stop) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, stop, [&] { return state_->closed; });
        if (!state_->value) return std::nullopt;
        return std::move(state_->value);
    }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace core
