// Queue file work on the blocking pool, waited for by a command task.
#pragma once

#include <exception>
#include <memory>
#include <stop_token>
#include <type_traits>

#include "account/failure.hpp"
#include "core/runtime.hpp"

namespace cloud_queue {

// Runs `work` (a function of a stop token answering an Outcome) as one task
// on `pool`, waits for it and answers its result. Work that throws, or a task
// that ends without an answer, is a 500 failure; `stop` ends the wait.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
R blocking(core::TaskPool& pool, std::stop_token stop, F work) {
    core::OneShot<R> result;
    auto sender = std::make_shared<typename core::OneShot<R>::Sender>(result.sender());
    pool.spawn([sender, work = std::move(work)](std::stop_token task_stop) mutable {
        try {
            sender->send(work(task_stop));
        } catch (const std::exception& e) {
            sender->send(account::fail(account::Failure::other(e.what())));
        } catch (...) {
            sender->send(account::fail(account::Failure::other("the blocking task failed")));
        }
    });
    auto answer = result.wait(stop);
    if (!answer) return account::fail(account::Failure::other("the blocking task was cancelled"));
    return std::move(*answer);
}

}  // namespace cloud_queue
