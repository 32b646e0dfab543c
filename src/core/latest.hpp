// One-at-a-time operations: a slot holds the task of the latest operation
// started through it, and starting another one stops the one before. Long
// operations that hold something only one may hold at a time (a loopback
// port, a browser page, one installation) run this way; the caller of a
// stopped operation learns it was replaced.
//
// The mechanism knows nothing of what the operations do or give: the caller
// says how a stop and an escaped exception become its own result.
//
// Thread-safe. The slot's lock is held only to swap the handle; it is never
// held while an operation is stopped or awaited.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace core {

class LatestSlot {
  public:
    LatestSlot() = default;
    LatestSlot(const LatestSlot&) = delete;
    LatestSlot& operator=(const LatestSlot&) = delete;

    // Puts `handle` in and answers the handle it replaces.
    std::optional<TaskHandle> replace(TaskHandle handle) {
        std::lock_guard guard(mutex_);
        return std::exchange(latest_, std::move(handle));
    }
    // Empties the slot and answers what it held.
    std::optional<TaskHandle> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(latest_, std::nullopt);
    }
    // Empties the slot and stops the task it held, outside the lock. Stopping
    // a task that already ended does nothing.
    void cancel() {
        if (auto held = take()) held->cancel();
    }

  private:
    std::mutex mutex_;
    // Kept after its task ends, until a newer start or a cancel.
    std::optional<TaskHandle> latest_;
};

// How a stopped operation and an escaped exception become results of type R.
template <class R>
struct LatestEnds {
    std::function<R()> stopped;
    std::function<R(std::string)> crashed;
};

// The ends as results that carry the internal error: a stopped operation is
// `Error::canceled()`, an escaped exception an error with its text.
template <class T>
LatestEnds<Result<T>> result_ends() {
    return {[]() -> Result<T> { return fail_canceled(); },
            [](std::string text) -> Result<T> { return fail(std::move(text)); }};
}

// An operation started in a slot: `finish` stops the one it replaced and
// waits for its own result.
template <class R>
class Latest {
  public:
    Latest(OneShot<R> answer, std::optional<TaskHandle> replaced, LatestEnds<R> ends)
        : answer_(std::move(answer)), replaced_(std::move(replaced)), ends_(std::move(ends)) {}

    // The operation's own result; `ends.stopped()` when it was stopped before
    // it ended, or when `stop` (the caller's own) is requested first.
    R finish(std::stop_token stop) {
        // The new operation is already running when the old one is told.
        if (replaced_) std::exchange(replaced_, std::nullopt)->cancel();
        auto result = answer_.wait(stop);
        if (!result) return ends_.stopped();
        return std::move(*result);
    }

  private:
    OneShot<R> answer_;
    std::optional<TaskHandle> replaced_;
    LatestEnds<R> ends_;
};

// Spawns `operation(stop_token)` on `tasks` and puts its handle into `slot`.
// R converts to bool, true for success: a failure the operation gives once
// it has been stopped is the stop's doing and becomes `ends.stopped()`; a
// success it reached stands. An operation stopped before it began never runs.
template <class Operation, class R = std::invoke_result_t<Operation&, std::stop_token>>
Latest<R> start_latest(LatestSlot& slot, TaskPool& tasks, Operation operation, LatestEnds<R> ends) {
    OneShot<R> answer;
    auto sender = std::make_shared<typename OneShot<R>::Sender>(answer.sender());
    TaskHandle handle =
        tasks.spawn([sender, operation = std::move(operation), ends](std::stop_token stop) mutable {
            if (stop.stop_requested()) {
                sender->send(ends.stopped());
                return;
            }
            std::optional<R> result;
            try {
                result.emplace(operation(stop));
            } catch (const std::exception& e) {
                result.emplace(ends.crashed(e.what()));
            } catch (...) {
                result.emplace(ends.crashed("internal error"));
            }
            if (!*result && stop.stop_requested()) *result = ends.stopped();
            sender->send(std::move(*result));
        });
    auto replaced = slot.replace(std::move(handle));
    return Latest<R>(std::move(answer), std::move(replaced), std::move(ends));
}

}  // namespace core
