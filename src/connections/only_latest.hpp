// One-at-a-time operation slots. A long operation the page starts (a browser
// sign-in that holds a loopback port, a runtime download that writes one
// installation) runs through its slot: starting another one in the same slot
// stops the one before, whose caller answers 499 "canceled", and the slot's
// cancel command stops the one running.
//
// Each slot is process-wide. The mechanism is the one account sign-ins use
// (core/latest.hpp); it knows nothing of what the operations do.
#pragma once

#include <stop_token>
#include <type_traits>

#include "core/latest.hpp"
#include "core/runtime.hpp"

namespace connections {

using Slot = core::LatestSlot;

// The browser sign-ins that create AI connections (ChatGPT, OpenRouter and
// GitHub Copilot): one at a time among them all.
extern Slot SIGN_IN;

// Runs `operation(stop_token)` as a task on `tasks` through `slot`, stops the
// operation it replaces, and waits for its result. `operation` gives a
// `core::Result<T>` (or `core::Status`) and owns everything it uses. Answers
// that result unchanged, `core::Error::canceled()` (499 "canceled") when a
// newer start or `cancel_latest` stopped it before it ended, or an error with
// the text of an exception that escaped it (500). The caller's own stop (its
// command task's) answers the cancelled error too.
//
// Call it from a task: it blocks until the operation ends.
template <class Operation, class R = std::invoke_result_t<Operation&, std::stop_token>>
R only_latest(Slot& slot, core::TaskPool& tasks, Operation operation,
              std::stop_token stop = core::current_stop_token()) {
    auto latest = core::start_latest(slot, tasks, std::move(operation),
                                     core::result_ends<typename R::value_type>());
    return latest.finish(std::move(stop));
}

// Stops the operation in `slot`, if any, and empties it. Never fails; an
// operation that already ended is left as it ended.
void cancel_latest(Slot& slot);

}  // namespace connections
