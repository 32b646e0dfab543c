// Work for the blocking pool, waited for by a command task: file, font and
// PDF work that would hold a command thread (or the main thread) too long.
#pragma once

#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/main_thread.hpp"
#include "core/runtime.hpp"

namespace core {

// Runs `work(stop)` on `pool` and waits for its value. A failure of the task
// itself is the runtime's error, never the work's own answer: an exception
// is `other`; the pool dropping the task at shutdown, or `stop`, is
// `cancelled`. A work that can fail answers its own Result inside this one.
template <class Work>
Result<std::invoke_result_t<Work&, std::stop_token>> on_blocking(TaskPool& pool,
                                                                 std::stop_token stop, Work work) {
    using T = std::invoke_result_t<Work&, std::stop_token>;
    main_thread::assert_not_current("waiting for the blocking pool");
    OneShot<Result<T>> done;
    auto sender = std::make_shared<typename OneShot<Result<T>>::Sender>(done.sender());
    // Only the task holds the sender: a task dropped unrun closes the channel.
    pool.spawn(
        [sender = std::move(sender), work = std::move(work)](std::stop_token task_stop) mutable {
            try {
                sender->send(work(task_stop));
            } catch (const std::exception& e) {
                sender->send(fail(std::string("the blocking task failed: ") + e.what()));
            }
        });
    auto answer = done.wait(stop);
    if (!answer) return fail(Error::Kind::cancelled, "the blocking task was cancelled");
    return std::move(*answer);
}

}  // namespace core
