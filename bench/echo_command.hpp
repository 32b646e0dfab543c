// A trivial task command ("echo", answering its id) and its round trip
// through the dispatcher: decode, task hand-off, answer.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <stop_token>

#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"

namespace bench_support {

class EchoCommand {
  public:
    explicit EchoCommand(core::TaskPool& tasks) : dispatcher_(registry_, tasks) {
        registry_.add<std::uint32_t>("echo", ipc::Runs::task, {"id"},
                                     [](std::uint32_t id) { return ipc::Answer::ok(id); });
    }

    // Sends one call and waits for its answer.
    void round_trip() {
        core::OneShot<ipc::Answer> slot;
        auto sender = std::make_shared<core::OneShot<ipc::Answer>::Sender>(slot.sender());
        ipc::Request request;
        request.name = "echo";
        request.payload = core::Json{{"id", 7}};
        request.responder = ipc::Responder([sender](ipc::Answer a) { sender->send(std::move(a)); });
        dispatcher_.invoke(request);
        benchmark::DoNotOptimize(slot.wait(never_.get_token()));
    }

  private:
    ipc::Registry registry_;
    ipc::Dispatcher dispatcher_;
    std::stop_source never_;
};

}  // namespace bench_support
