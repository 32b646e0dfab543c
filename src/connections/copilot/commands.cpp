/*
 * Binds the page's Copilot commands to the registry. The install and the sign-in each run as a
 * task inside their own only_latest slot and push progress or codes through the channel the page
 * passed, while the cancel command touches only the install's slot. Handlers copy the module
 * pointer and the shared host, so they stay usable after registration returns.
 */
#include "connections/copilot/commands.hpp"

#include <memory>

#include "account/failure.hpp"
#include "connections/copilot/install.hpp"
#include "connections/copilot/sign_in.hpp"
#include "connections/only_latest.hpp"

namespace connections::copilot {

void register_commands(ipc::Registry& registry, Module& module, SignInHost host) {
    // One host serves both long operations: the handlers and the closures they start each hold a
    // share, so it lives as long as the last of them.
    auto shared = std::make_shared<SignInHost>(std::move(host));
    Module* m = &module;
    using ipc::Runs;
    registry.add<std::string, ipc::Channel>(
        "ai_connection_update_copilot_runtime", Runs::task, {"id", "onStep"},
        [m, shared](std::string id, ipc::Channel channel) {
            return account::guarded([&] {
                auto done =
                    only_latest(RUNTIME_UPDATE, m->tasks,
                                [m, shared, id = std::move(id), channel](std::stop_token stop) {
                                    // A step the page can no longer take never stops the install.
                                    Report report = [&channel](const RuntimeStep& step) {
                                        (void)channel.send(step.to_json());
                                    };
                                    return update_runtime(*m, id, report, shared->blocking,
                                                          std::move(stop));
                                });
                if (!done) return account::Failure::of(done.error()).answer();
                return ipc::Answer::ok(nullptr);
            });
        });
    // Answers null whether or not an update is running; the stopped update gives its own answer to
    // its own call.
    registry.add0("ai_connection_cancel_copilot_runtime_update", Runs::sync, [] {
        cancel_latest(RUNTIME_UPDATE);
        return ipc::Answer::ok(nullptr);
    });
    // A task, not on the main thread: telling whether the runtime is intact
    // reads its files whole.
    registry.add0("ai_connection_copilot_runtime_update_target", Runs::task, [m] {
        return account::guarded([&] {
            auto target = update_target(*m);
            // Three outcomes: a failure object, the id of the connection to offer, or null when
            // there is nothing to offer.
            if (!target) return account::Failure::of(target.error()).answer();
            return ipc::Answer::ok(*target ? core::Json(**target) : core::Json(nullptr));
        });
    });
    registry.add<ipc::Channel>(
        "ai_connection_sign_in_copilot", Runs::task, {"onStep"}, [m, shared](ipc::Channel channel) {
            return account::guarded([&] {
                auto signed_in =
                    only_latest(SIGN_IN, m->tasks, [m, shared, channel](std::stop_token stop) {
                        // Capturing the channel by reference is enough here, since the enclosing
                        // closure owns a copy for as long as sign_in runs. A code that can't be
                        // delivered is ignored.
                        SendCode send = [&channel](const core::Json& code) {
                            (void)channel.send(code);
                        };
                        return sign_in(*m, *shared, send, std::move(stop));
                    });
                if (!signed_in) return account::Failure::of(signed_in.error()).answer();
                return ipc::Answer::ok(to_json(*signed_in));
            });
        });
}

}  // namespace connections::copilot
