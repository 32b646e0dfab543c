/*
 * Carries one sign-in through discovery, a loopback listener, the browser and the code exchange,
 * in a fixed order where a failed step returns at once and leaves the later ones undone. The
 * listener's port goes into the redirect address, the authorization starts with that redirect, and
 * the state found in its address is what the callback is matched against. The registered commands
 * share one slot, through which a newer sign-in or a cancel reaches the running one by its stop
 * token.
 */
#include "mcp/sign_in.hpp"

#include "account/failure.hpp"
#include "loopback/callback.hpp"
#include "mcp/clients.hpp"
#include "mcp/failures.hpp"
#include "mcp/keychain.hpp"
#include "mcp/oauth.hpp"

namespace mcp {

connections::Slot SIGN_IN;

core::Status sign_in(Module& module, std::string_view name, Browser browser, std::stop_token stop) {
    auto server = find(module, name);
    if (!server) return std::unexpected(std::move(server.error()));
    // The address rule holds at every sign-in, as at every connection.
    if (auto bad = check_url(server->url)) return core::fail_status(400, std::move(*bad));

    auto metadata = discover(server->url, stop);
    if (!metadata) return std::unexpected(auth_failure(metadata.error()));
    auto store = std::make_shared<Keychain>(*module.credentials, server->name + " " + server->url);

    // Bound only now: nothing listens while discovery may still fail.
    auto listener = loopback::Listener::bind(0);
    if (!listener) return std::unexpected(std::move(listener.error()));
    // Port 0 lets the system pick a free port, so the redirect is known only after the bind and
    // must be built before the authorization starts with it.
    std::string redirect = "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback";

    auto authorization =
        Authorization::start(*metadata, server->url, redirect, kClientName, store, stop);
    if (!authorization) return std::unexpected(auth_failure(authorization.error()));

    // The state the redirect must bring back, read from the address the
    // browser is given; without one no redirect could be told apart.
    auto address = core::parse_url(authorization->address());
    std::optional<std::string> state =
        address ? loopback::query_value(*address, "state") : std::nullopt;
    if (!state) return core::fail_status(502, std::string(kNoState));

    SORREL_TRY(
        loopback::open_url(authorization->address(), browser.opener, browser.blocking, stop));

    // The sign-in limit covers only this wait for the user; discovery and the exchange get the
    // plain stop token.
    auto waited = core::run_within(stop, module.limits.sign_in, [&](std::stop_token limited) {
        return loopback::wait_for_callback(*listener, *state, limited);
    });
    if (waited.timed_out) return core::fail_status(408, std::string(kSignInTimedOut));
    if (!waited.value) return std::unexpected(std::move(waited.value.error()));

    // The exchange runs before the browser is answered, so the held connection can be told whether
    // it worked; it is answered on failure too.
    auto finished = authorization->finish(waited.value->address.href(), stop);
    loopback::finish_callback(std::move(waited.value->connection), finished.has_value());
    if (!finished) return std::unexpected(auth_failure(finished.error()));
    // Reached only on success: a failed sign-in leaves the present client in place.
    drop_client(module, name);
    return {};
}

}  // namespace mcp

namespace mcp {

void register_sign_in(ipc::Registry& registry, Module& module, SignInServices services) {
    Module* m = &module;
    registry.add<std::string>(
        "mcp_sign_in", ipc::Runs::task, {"name"}, [m, services](std::string name) {
            return account::guarded([&] {
                Browser browser{services.opener, services.blocking};
                auto done = connections::only_latest(SIGN_IN, services.tasks,
                                                     [m, browser, name](std::stop_token stop) {
                                                         return sign_in(*m, name, browser, stop);
                                                     });
                if (!done) return account::Failure::of(done.error()).answer();
                return ipc::Answer::ok();
            });
        });
    // Answers ok whether or not a sign-in was running.
    registry.add0("mcp_sign_in_cancel", ipc::Runs::sync, [] {
        connections::cancel_latest(SIGN_IN);
        return ipc::Answer::ok();
    });
}

}  // namespace mcp
