/*
 * Binds the page's command names to the connection operations and turns their results into
 * answers. The handlers hold a pointer to the module, and those that do the longer work run as
 * tasks inside account::guarded. Saving and removing also receive a turn of the connection list's
 * ordered writer, which they hand on to the operation. The two cancel commands run synchronously
 * and answer null.
 */
#include "connections/commands.hpp"

#include "account/failure.hpp"
#include "connections/catalog.hpp"
#include "connections/only_latest.hpp"
#include "connections/relay.hpp"

namespace connections {
namespace {

// Converts a result to an answer: an error becomes the account failure object, and `to` is called
// only on success, so it can rely on having a value.
template <class T, class ToJson>
ipc::Answer answer(core::Result<T> result, ToJson to) {
    if (!result) return account::Failure::of(result.error()).answer();
    return ipc::Answer::ok(to(*result));
}

}  // namespace

void register_commands(ipc::Registry& registry, Module& module) {
    using ipc::Runs;
    // The handlers copy this pointer; capturing the reference parameter by reference would leave
    // them tied to this call.
    Module* m = &module;
    registry.add0("ai_connections", Runs::task, [m] {
        return account::guarded(
            [&] { return answer(load(*m), [](const auto& list) { return to_json(list); }); });
    });
    registry.add_taking<Connection, std::optional<std::string>>(
        "ai_connection_save", {"connection", "key"}, [m] { return list_turn(*m); },
        [m](file_io::OrderedWriter::Turn turn, Connection connection,
            std::optional<std::string> key) {
            return account::guarded([&] {
                return answer(save(*m, std::move(connection), std::move(key), std::move(turn)),
                              [](const Connection& c) { return to_json(c); });
            });
        });
    registry.add_taking<std::string>(
        "ai_connection_remove", {"id"}, [m] { return list_turn(*m); },
        [m](file_io::OrderedWriter::Turn turn, std::string id) {
            return account::guarded([&] {
                // Success carries no value to convert, so the failure is handled here and the page
                // gets null.
                auto removed = ai_connection_remove(*m, id, std::move(turn));
                if (!removed) return account::Failure::of(removed.error()).answer();
                return ipc::Answer::ok(nullptr);
            });
        });
    registry.add<std::string, std::string, std::string, std::optional<std::string>, ipc::Channel>(
        "ai_connection_fetch", Runs::task, {"id", "method", "path", "body", "onEvent"},
        [m](std::string id, std::string method, std::string path, std::optional<std::string> body,
            ipc::Channel channel) {
            return account::guarded([&] {
                // The number answered here is the request's id, which the page passes to
                // ai_connection_cancel to stop it.
                return answer(ai_connection_fetch(*m, id, method, path, std::move(body), channel),
                              [](std::uint32_t n) { return core::Json(n); });
            });
        });
    registry.add<std::uint32_t>("ai_connection_cancel", Runs::sync, {"number"},
                                [m](std::uint32_t number) {
                                    ai_connection_cancel(*m, number);
                                    return ipc::Answer::ok(nullptr);
                                });
    registry.add0("ai_model_catalog", Runs::task, [m] {
        return account::guarded([&] {
            // Hands the running task's stop token to the download, so stopping the task reaches
            // the network call.
            return answer(ai_model_catalog(*m, core::current_stop_token()),
                          [](const core::Json& j) { return j; });
        });
    });
    registry.add0("ai_connection_sign_in_cancel", Runs::sync, [] {
        cancel_latest(SIGN_IN);
        return ipc::Answer::ok(nullptr);
    });
}

}  // namespace connections
