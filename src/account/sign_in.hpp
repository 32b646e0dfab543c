// Signing in: the page's `account_sign_in` with a provider ("google" or
// "apple"). The identity provider gives an identity token, the backend trades
// it for a session, and the session token is stored with its owner.
//
// Only the latest attempt lives: a new attempt, or a sign-out, aborts the one
// before it at its next wait (the browser, the listener, the token request
// or the backend call), and that attempt answers 499 "canceled". Every
// attempt moves the session epoch when it starts and stores its token only
// while the epoch is still its own, so a session issued after a sign-out or
// an account deletion is never stored.
//
// Threads: the command runs as a task; the attempt is a task of its own on
// the same pool, so that it can be aborted without the command's answer
// being lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "account/checks.hpp"
#include "core/runtime.hpp"
#include "google_sign_in/google_sign_in.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/opener.hpp"

namespace account {

// How long the user has for Google's page.
inline constexpr std::chrono::seconds kGoogleSignInLimit{300};
// How long the browser, once back from Google, waits for its result page; the
// failure page when the sign-in has not ended by then.
inline constexpr std::chrono::seconds kResultPageLimit{60};
inline constexpr std::string_view kGoogleNotConfiguredText =
    "Google 로그인 설정을 불러오지 못했습니다.";

// What sign-in uses of the application.
struct SignInHost {
    core::TaskPool& tasks;     // attempts run here
    core::TaskPool& blocking;  // the system opener runs here
    platform::Opener& opener;
    google_sign_in::Settings google;
    std::chrono::steady_clock::duration page_limit = kResultPageLimit;
};

using Attempt = std::function<core::Result<pb::Account>(std::uint32_t epoch, std::stop_token stop)>;

// Starts `attempt` as a task with a freshly moved epoch, aborts the attempt
// it replaces, and waits for its answer. An aborted attempt answers 499.
core::Result<pb::Account> only_latest_sign_in(Module& account, core::TaskPool& tasks,
                                              Attempt attempt, std::stop_token stop);

// One attempt: the provider's session, then the token stored under the epoch
// check. A browser that came back for the attempt sees it worked only once
// the token is stored; any failure, an abort included, shows it the failure
// page.
core::Result<pb::Account> sign_in(Module& account, const SignInHost& host,
                                  std::string_view provider, std::uint32_t epoch,
                                  std::stop_token stop);

// The providers' steps, each ending with the backend's session. Google's
// leaves the browser waiting in `browser` for the caller to answer.
core::Result<pb::Session> google_session(Module& account, const SignInHost& host,
                                         loopback::PendingPage& browser, std::stop_token stop);
core::Result<pb::Session> apple_session();

// Registers `account_sign_in`. `account` and what `host` refers to must
// outlive the registry's tasks.
void register_sign_in(ipc::Registry& registry, Module& account, SignInHost host);

}  // namespace account
