/*
 * Ties every backend answer to the session whose token asked for it. Settling first compares the
 * stored token with the one the call used, and only then looks at the status. The owner check asks
 * memory before the backend, and its own Me call is settled the same way, so a session that
 * changed meanwhile ends the check.
 */
#include "account/checks.hpp"

#include "account/chat.hpp"

namespace account {

// `endpoint` is copied into `backend`, so its address is still intact when `session` is built from
// it.
Module::Module(Endpoint endpoint, std::shared_ptr<platform::CredentialStore> store)
    : backend(endpoint),
      session(std::move(store), endpoint.address),
      chats(std::make_unique<Chats>()) {}

// Defined here, where Chats is complete: the header only forward-declares it, and unique_ptr needs
// the full type to delete it.
Module::~Module() = default;

core::Status settle_status(Session& session, std::string_view token, const RpcStatus* status) {
    // A late answer belongs to a session that is over, even a success.
    if (auto same = session.same_file_account(token); !same) return same;
    if (!status) return {};
    if (status->code == static_cast<int>(Code::unauthenticated)) session.forget_token_if(token);
    return std::unexpected(backend_error(*status));
}

// On a memory hit neither the channel nor the network is touched.
core::Status check_session_owner(Module& account, std::string_view token, std::string_view owner) {
    if (auto remembered = account.session.remembered_owner(token))
        return check_owner(*remembered, owner);

    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto request = with_token(pb::Empty{}, token);
    if (!request) return std::unexpected(std::move(request.error()));
    auto me = settle_account(account.session, token, client->me(*request));
    if (!me) return std::unexpected(std::move(me.error()));
    // Remembered even when the page named someone else: the next check of
    // this token needs no call.
    if (auto remembered = account.session.remember_owner(token, me->app_account_token());
        !remembered)
        return remembered;
    return check_owner(me->app_account_token(), owner);
}

core::Result<std::string> checked_session(Module& account, std::optional<std::string_view> owner) {
    auto token = account.session.token();
    if (!token) return std::unexpected(sign_in_error());
    if (!owner) return std::move(*token);
    if (auto checked = check_session_owner(account, *token, *owner); !checked)
        return std::unexpected(std::move(checked.error()));
    return std::move(*token);
}

}  // namespace account
