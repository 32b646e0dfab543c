// Queue file work on the blocking pool, waited for by a command task.
#pragma once

#include <exception>
#include <memory>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cloud_queue/locks.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace cloud_queue {

namespace detail {

// Queues `work` as one task on `pool`; its answer arrives on `result`. Work
// that throws is a 500 failure; a task dropped unrun closes the channel.
template <class R, class F>
core::TaskHandle start_blocking(core::TaskPool& pool, core::OneShot<R>& result, F work) {
    auto sender = std::make_shared<typename core::OneShot<R>::Sender>(result.sender());
    return pool.spawn([sender, work = std::move(work)](std::stop_token task_stop) mutable {
        try {
            sender->send(work(task_stop));
        } catch (const std::exception& e) {
            sender->send(core::fail(e.what()));
        } catch (...) {
            sender->send(core::fail("the blocking task failed"));
        }
    });
}

}  // namespace detail

// Runs `work` (a function of a stop token answering a core::Result) as one task
// on `pool`, waits for it and answers its result. Work that throws, or a task
// that ends without an answer, is a 500 failure; `stop` ends the wait.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
R blocking(core::TaskPool& pool, std::stop_token stop, F work) {
    core::OneShot<R> result;
    detail::start_blocking(pool, result, std::move(work));
    auto answer = result.wait(stop);
    if (!answer) return core::fail("the blocking task was cancelled");
    return std::move(*answer);
}

// Runs `work` as blocking() does while holding `owner`'s queue lock alone
// (account_lock), for work that rewrites the owner's whole queue. The lock
// guards the work itself, not the wait for it: `stop` is passed on to the
// work, and the lock goes only once the work has ended, so no upload,
// rename or delete of the owner starts beside a stopped command's work.
// A stop before the lock is held answers a 500 failure and runs nothing.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
R blocking_alone(Locks& locks, std::string_view owner, core::TaskPool& pool, std::stop_token stop,
                 F work) {
    auto alone = account_lock(locks, owner, stop);
    if (!alone) return core::fail("the command was cancelled");
    core::OneShot<R> result;
    core::TaskHandle task = detail::start_blocking(pool, result, std::move(work));
    std::stop_callback forward(stop, [task]() mutable { task.cancel(); });
    // Not ended by `stop`: the wait lasts as long as the work, which `stop`
    // now cuts short; a pool shutdown stops the work too.
    auto answer = result.wait(std::stop_token{});
    if (!answer) return core::fail("the blocking task failed");
    return std::move(*answer);
}

}  // namespace cloud_queue
