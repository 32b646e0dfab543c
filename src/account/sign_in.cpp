/*
 * Runs a sign-in from the page's command to a stored session, letting only the newest attempt
 * finish. The command handler wraps sign_in as an attempt, and only_latest_sign_in gives it a
 * fresh epoch and starts it in the session's slot. The provider step yields a backend session,
 * which store_sign_in saves only if the epoch has not moved meanwhile. The browser page is told of
 * success last, once the token is stored.
 */
#include "account/sign_in.hpp"

#include <memory>
#include <variant>

#include "account/json_forms.hpp"
#include "apple_sign_in/apple_sign_in.hpp"
#include "core/latest.hpp"

namespace account {

std::uint32_t Session::begin_sign_in(const Lock&) {
    // fetch_add answers the old value, hence the 1: with the epoch at 4, the attempt gets 5 and
    // the counter holds 5. A sign-out then makes it 6, and the attempt can no longer store its
    // token.
    return epoch_.fetch_add(1) + 1;
}

core::Status Session::store_sign_in(std::string_view token, std::string_view owner,
                                    std::uint32_t epoch) {
    Lock held = lock();
    // A sign-out, an account deletion or a newer attempt moved the epoch:
    // this session belongs to nobody now.
    if (epoch_.load() != epoch) return std::unexpected(account_changed_error());
    // Moves even if the write below fails, so a changed generation does not prove that a new token
    // was stored. A failed write also leaves the owner record as it was.
    generation_.fetch_add(1);
    if (auto written = store_->write(service_, kTokenAccount, token); !written)
        return std::unexpected(std::move(written.error()));
    // The first owner check of the new token needs no Me call.
    std::lock_guard guard(owner_mutex_);
    owner_.emplace(std::string(token), std::string(owner));
    return {};
}

core::Result<pb::Account> only_latest_sign_in(Module& account, core::TaskPool& tasks,
                                              Attempt attempt, std::stop_token stop) {
    // Called on the spot so that the session lock is released before finish waits below. Held any
    // longer, it would block the attempt's own store_sign_in.
    auto latest = [&] {
        // Under the session lock, as a sign-out takes the slot, so the two
        // never cross.
        auto held = account.session.lock();
        // Moving the epoch before the start already bars the previous attempt from storing, even
        // if it is past the point where its stop is noticed.
        std::uint32_t epoch = account.session.begin_sign_in(held);
        return core::start_latest(
            account.session.sign_in_slot(), tasks,
            [attempt = std::move(attempt), epoch](std::stop_token task_stop) {
                return attempt(epoch, std::move(task_stop));
            },
            core::result_ends<pb::Account>());
    }();
    return latest.finish(std::move(stop));
}

core::Result<pb::Session> apple_session() {
    return core::fail_status(apple_sign_in::kUnsupportedStatus,
                             std::string(apple_sign_in::kUnsupportedText));
}

core::Result<pb::Session> google_session(Module& account, const SignInHost& host,
                                         loopback::PendingPage& browser, std::stop_token stop) {
    // Checked before anything is made or shown.
    if (!host.google.configured())
        return core::fail_status(412, std::string(kGoogleNotConfiguredText));
    // The same nonce goes to the provider and, below, to the backend along with the identity
    // token, so both must come from this one attempt.
    std::string nonce = apple_sign_in::nonce();

    // The user's time on Google's page is limited; the attempt's own abort
    // ends the wait too.
    auto [attempt, timed_out] =
        core::run_within(stop, kGoogleSignInLimit, [&](std::stop_token provider_stop) {
            return google_sign_in::identity_token(host.google,
                                                  {host.opener, host.blocking, host.page_limit},
                                                  nonce, std::move(provider_stop));
        });
    // Handed to the caller before any check, so that each early return below leaves the page's
    // outcome to sign_in.
    browser = std::move(attempt.browser);
    auto& answer = attempt.answer;

    // The caller's stop is tested before the timeout, so an attempt that was both stopped and
    // timed out answers as canceled, not 408.
    if (stop.stop_requested()) return core::fail_canceled();
    if (timed_out) return core::fail_status(408, "sign-in timed out");
    if (std::holds_alternative<google_sign_in::Cancelled>(answer)) return core::fail_canceled();
    if (auto* failed = std::get_if<google_sign_in::Failed>(&answer))
        return core::fail(std::move(failed->text));

    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    pb::GoogleSignInRequest request;
    // Cancelled and Failed have returned above, so the answer holds the token string here;
    // std::get would throw otherwise.
    request.set_identity_token(std::move(std::get<std::string>(answer)));
    request.set_nonce(nonce);
    // No bearer and no deadline: the session is what this call makes.
    auto session = client->sign_in_with_google(plain(std::move(request)), stop);
    if (!session) return std::unexpected(backend_error(std::move(session.error())));
    return std::move(session->message);
}

core::Result<pb::Account> sign_in(Module& account, const SignInHost& host,
                                  std::string_view provider, std::uint32_t epoch,
                                  std::stop_token stop) {
    // Dropped unanswered on every way out but success: the failure page.
    loopback::PendingPage browser;
    core::Result<pb::Session> session;
    if (provider == "google") {
        session = google_session(account, host, browser, stop);
    } else if (provider == "apple") {
        session = apple_session();
    } else {
        return core::fail_status(400, "unknown provider");
    }
    if (!session) return std::unexpected(std::move(session.error()));
    // Without an account there is no owner to record beside the token, so nothing is stored.
    if (!session->has_account()) return core::fail("no account in session");
    // The epoch is compared inside, under the session lock: a sign-out during the provider step
    // makes this 409 although the backend granted a session.
    if (auto stored = account.session.store_sign_in(session->token(),
                                                    session->account().app_account_token(), epoch);
        !stored)
        return std::unexpected(std::move(stored.error()));
    browser.finish(true);
    return std::move(*session->mutable_account());
}

void register_sign_in(ipc::Registry& registry, Module& account, SignInHost host) {
    // Shared because the handler and the attempts it starts each keep a copy, so the host lives as
    // long as any of them. The module is held by plain pointer and must outlive them.
    auto shared = std::make_shared<SignInHost>(std::move(host));
    Module* m = &account;
    registry.add<std::string>(
        "account_sign_in", ipc::Runs::task, {"provider"}, [m, shared](std::string provider) {
            return guarded([&] {
                // Captures the provider by value, since the attempt runs as a task of its own; the
                // epoch arrives only when only_latest_sign_in starts it.
                auto attempt = [m, shared, provider](std::uint32_t epoch, std::stop_token stop) {
                    return sign_in(*m, *shared, provider, epoch, std::move(stop));
                };
                return json_answer(
                    only_latest_sign_in(*m, shared->tasks, attempt, core::current_stop_token()));
            });
        });
}

}  // namespace account
