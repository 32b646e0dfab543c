// The account module's process-wide state, and the session steps every
// authenticated backend call goes through: is a token stored, does it belong
// to the owner the page names, and does the answer still belong to the
// session that asked.
//
// The owner of a token is learned from the backend's Me once per token and
// process run, then answered from memory. All steps block their thread (the
// Me call, the credential store): command tasks only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/client.hpp"
#include "account/failure.hpp"
#include "account/session.hpp"
#include "account/storage_route.hpp"

namespace account {

class Chats;

// Everything the account module keeps for the life of the process.
struct Module {
    Module(Endpoint endpoint, std::shared_ptr<platform::CredentialStore> store);
    ~Module();

    Backend backend;
    Session session;
    // Where object-storage transfers may go.
    StorageRoute storage;
    std::unique_ptr<Chats> chats;
#if defined(SORREL_TEST_SEAMS)
    // Test builds only: replaces the 30 s wait for each part of a received
    // community form.
    std::optional<std::chrono::milliseconds> form_stall_limit;
#endif
};

// Settles a call's result against the session it was made for: 409 when the
// stored token is no longer `token` (whatever the backend answered); for
// Unauthenticated the rejected token is forgotten; any status becomes its
// internal error.
core::Status settle_status(Session& session, std::string_view token, const RpcStatus* status);

template <class R>
core::Result<R> settle_account(Session& session, std::string_view token, CallResult<R> result) {
    auto settled = settle_status(session, token, result ? nullptr : &result.error());
    if (!settled) return std::unexpected(std::move(settled.error()));
    return std::move(result->message);
}

// Success when the backend confirmed `owner` for `token` (from memory, or by
// one Me call whose answer is then remembered); else 409.
core::Status check_session_owner(Module& account, std::string_view token, std::string_view owner);

// The stored token: 401 "sign in" without one; with an owner, only after
// check_session_owner.
core::Result<std::string> checked_session(Module& account, std::optional<std::string_view> owner);

// The session step of commands that make several backend calls; the same
// answer as checked_session.
inline core::Result<std::string> authenticated_session(Module& account, std::string_view owner) {
    return checked_session(account, owner);
}

// The road of every one-call command: session and owner check, bearer token
// and deadline, one client method, the result settled against the token.
// `call` takes the prepared request and answers the client method's result.
template <class R, class M, class Call>
core::Result<R> authenticated(Module& account, std::string_view owner, M request, Call&& call) {
    auto token = checked_session(account, owner);
    if (!token) return std::unexpected(std::move(token.error()));
    auto prepared = with_token(std::move(request), *token);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    CallResult<R> result = call(*prepared);
    return settle_account(account.session, *token, std::move(result));
}

}  // namespace account
