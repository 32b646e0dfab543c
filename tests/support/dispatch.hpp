// A request run through a dispatcher as the bridge runs it, waited on as the
// page awaits a command's promise. Header-only: the support library itself
// does not link the command layer.
#pragma once

#include <future>
#include <memory>

#include "ipc/dispatcher.hpp"

namespace testing_support {

// Hands `request` to `dispatcher` and waits for the answer its responder
// gets, whether the command answers inside the call or later from a task. A
// name no command has answers as the shell answers it.
inline ipc::Answer dispatch_and_wait(ipc::Dispatcher& dispatcher, ipc::Request request) {
    // Shared with the responder: a request no command takes still answers
    // when it is dropped, after this function has returned.
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto answer = promise->get_future();
    request.responder =
        ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    if (!dispatcher.invoke(request)) return ipc::Answer::message(ipc::not_found_text(request.name));
    return answer.get();
}

}  // namespace testing_support
