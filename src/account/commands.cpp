/*
 * Carries out the page's account commands and registers them together with those of the storage,
 * cloud and community modules. A body typically takes the session token and a client, sends a
 * request and lets settle_account judge the reply against that token before using it. Sign-out
 * ends the local session first and tells the backend afterwards, while deletion waits for the
 * backend before anything local changes. The model lists use no session at all and are bounded by
 * a timer.
 */
#include "account/commands.hpp"

#include <exception>

#include "account/chat.hpp"
#include "account/cloud.hpp"
#include "account/community.hpp"
#include "account/json_forms.hpp"
#include "account/storage_commands.hpp"

namespace account {

core::Result<core::Json> account_me(Module& account) {
    auto token = account.session.token();
    // Tested before a client is asked for, so a signed-out page gets null even when no client can
    // be had.
    if (!token) return core::Json(nullptr);
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto request = with_token(pb::Empty{}, *token);
    if (!request) return std::unexpected(std::move(request.error()));
    auto me = settle_account(account.session, *token, client->me(*request));
    if (!me) {
        // The backend ended the session: the same answer as never signed in.
        if (me.error().status == 401) return core::Json(nullptr);
        return std::unexpected(std::move(me.error()));
    }
    // The reply counts only once its owner is remembered: if that fails, the command fails too,
    // although the backend has answered.
    if (auto remembered = account.session.remember_owner(*token, me->app_account_token());
        !remembered)
        return std::unexpected(std::move(remembered.error()));
    return to_json(*me);
}

core::Result<core::Json> account_sign_out(Module& account, std::string_view owner) {
    auto seen = account.session.begin_sign_out(owner);
    if (!seen) return std::unexpected(std::move(seen.error()));
    auto& [token, epoch] = *seen;
    // Hands back the token and epoch that begin_sign_out saw. On failure the sign-out is neither
    // recorded nor sent to the backend. An empty token is passed on as well, so the sign-out of an
    // owner without a session is still recorded below.
    if (auto ended = account.session.end_session(token, epoch); !ended)
        return std::unexpected(std::move(ended.error()));
    account.session.record_sign_out(std::string(owner));
    if (!token) return core::Json(nullptr);
    // The local sign-out stands whatever the backend says; its answer, or
    // its silence, is dropped.
    auto client = account.backend.client();
    if (!client) return core::Json(nullptr);
    auto request = with_token(pb::Empty{}, *token);
    if (!request) return core::Json(nullptr);
    // A short limit, because the page waits for this call although its outcome no longer matters.
    request->options.timeout = std::chrono::seconds(5);
    (void)client->sign_out(*request);
    return core::Json(nullptr);
}

core::Result<core::Json> account_delete(Module& account, const Host& host, std::string_view owner,
                                        std::stop_token stop) {
    // This copy of the token is kept for end_deleted_session, which has to be told which session
    // the deletion ended. authenticated() gives back the reply alone, not the token it used.
    auto token = account.session.token();
    if (!token) return std::unexpected(sign_in_error());
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto deleted = authenticated<pb::Empty>(
        account, owner, pb::Empty{},
        [&](const Prepared<pb::Empty>& request) { return client->delete_account(request); });
    // Nothing local changes until the backend has confirmed the deletion.
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    account.session.end_deleted_session(*token);
    account.session.clear_sign_out(owner);
    // The hook may be left unset, and calling an empty std::function would throw. It runs last,
    // after the session has ended.
    if (host.forget_local) host.forget_local(owner, std::move(stop));
    return core::Json(nullptr);
}

core::Result<core::Json> decide(Module& account, std::string_view owner, std::string body) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto token = checked_session(account, owner);
    if (!token) return std::unexpected(std::move(token.error()));
    pb::DecideRequest message;
    // The body travels as opaque text; it is not parsed or checked here.
    message.set_body(std::move(body));
    auto request = with_token(std::move(message), *token);
    if (!request) return std::unexpected(std::move(request.error()));
    auto answer = settle_account(account.session, *token, client->decide(*request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return to_json(*answer);
}

core::Result<core::Json> model_list(Module& account, bool browse, std::stop_token stop) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto request = plain(pb::Empty{});

    // No deadline travels with the request: a timer of our own drops the
    // call instead, covering the wait for the channel too.
    auto [result, timed_out] =
        core::run_within(stop, kModelListLimit, [&](std::stop_token call_stop) {
            return browse ? client->browse_models(request, call_stop)
                          : client->models(request, call_stop);
        });

    // A result that arrived is answered even if the timer ran out at the same moment. Only a
    // failed call is checked for the timeout, so that the page sees deadline_exceeded and not the
    // status left by the dropped call.
    if (result) return to_json(result->message);
    if (timed_out)
        return std::unexpected(
            backend_error(RpcStatus::local(Code::deadline_exceeded, "model list timed out")));
    return std::unexpected(backend_error(std::move(result.error())));
}

core::Result<bool> configure_agentic(const config::Context& context) {
    // The comparison is exact, so an identifier with some other suffix also gives false and
    // start-up goes on.
    if (context.identity.identifier != std::string(config::kIdentifier) + ".benchmark")
        return false;
    // This build cannot run the isolated evaluation app.
    return core::fail_status(403, "격리된 평가 앱을 실행해 주세요.");
}

void register_commands(ipc::Registry& registry, Module& account, Host host) {
    using ipc::Answer;
    using ipc::Runs;
    Module* m = &account;

    registry.add0("account_me", Runs::task,
                  [m] { return guarded([&] { return json_answer(account_me(*m)); }); });
    registry.add<std::string>("account_sign_out", Runs::task, {"owner"}, [m](std::string owner) {
        return guarded([&] { return json_answer(account_sign_out(*m, owner)); });
    });
    registry.add<std::string>(
        "account_delete", Runs::task, {"owner"}, [m, host](std::string owner) {
            return guarded([&] {
                return json_answer(account_delete(*m, host, owner, core::current_stop_token()));
            });
        });
    registry.add0("agentic_identity", Runs::sync, [] {
        return Failure::make(403, "현재 빌드로 make dev를 다시 실행해 주세요.").answer();
    });
    // tasks is bound to the pool that host.tasks refers to, not to the host parameter, so it stays
    // valid after this function returns as long as the pool lives. The command answers with the
    // number start_chat gives.
    registry.add<std::string, std::string, ipc::Channel>(
        "chat_stream", Runs::task, {"owner", "body", "onEvent"},
        [m, &tasks = host.tasks](std::string owner, std::string body, ipc::Channel channel) {
            return guarded([&] {
                auto number = start_chat(*m, tasks, owner, std::move(body), std::move(channel));
                if (!number) return Failure::of(number.error()).answer();
                return Answer::ok(*number);
            });
        });
    // Answers ok without saying whether the id named a running chat.
    registry.add<std::uint32_t>("chat_cancel", Runs::sync, {"id"}, [m](std::uint32_t id) {
        m->chats->cancel(id);
        return Answer::ok();
    });
    registry.add<std::string, std::string>(
        "decide", Runs::task, {"owner", "body"}, [m](std::string owner, std::string body) {
            return guarded([&] { return json_answer(decide(*m, owner, std::move(body))); });
        });
    // This command and account_browse_models share model_list and differ only in the flag. The
    // stop token is read inside the task, when the command runs, not at registration.
    registry.add0("account_models", Runs::task, [m] {
        return guarded(
            [&] { return json_answer(model_list(*m, false, core::current_stop_token())); });
    });
    registry.add0("account_browse_models", Runs::task, [m] {
        return guarded(
            [&] { return json_answer(model_list(*m, true, core::current_stop_token())); });
    });
    register_storage_commands(registry, account);
    register_cloud_commands(registry, account);
    register_community_commands(registry, account);
}

}  // namespace account
