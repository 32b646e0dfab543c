// Google sign-in in the user's own browser: the OAuth 2.0 authorization-code
// flow for installed applications. The program opens Google's authorization
// page in the system browser with a loopback redirect, a random `state`, a
// PKCE challenge (S256) and the hashed sign-in nonce as the OpenID nonce;
// Google redirects the browser to the loopback listener, and the code is
// exchanged at the token endpoint for the identity token the backend checks.
//
// The program registers no URL scheme with the desktop: the only way back
// is the listener, and it accepts only the pending attempt's state. The PKCE
// verifier never leaves this process, so a code seen by another program is
// useless to it.
//
// Threads: `identity_token` blocks (browser hand-off, listener, token
// request); call it from a command task. It ends early when `stop` is
// requested.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/runtime.hpp"
#include "loopback/callback.hpp"
#include "platform/opener.hpp"

namespace google_sign_in {

// The client settings and endpoints. The client id and secret are build
// settings and never logged; a desktop OAuth client's secret is not
// confidential by Google's own terms, but it is still kept out of code.
struct Settings {
    std::string client_id;
    // Empty when the client needs none.
    std::string client_secret;
    std::string authorization_endpoint;
    std::string token_endpoint;
#if defined(SORREL_TEST_SEAMS)
    // Test builds only: the CA (a PEM file) the token endpoint's certificate
    // is checked against, in place of the system's.
    std::string ca_file;
#endif

    // The values this build was configured with.
    static Settings standard();
    // Google sign-in is offered only with a client id.
    bool configured() const {
        return !client_id.empty();
    }
};

inline constexpr std::string_view kNoResultText = "Google 로그인 결과를 받지 못했습니다.";
inline constexpr std::string_view kNotFinishedText = "Google 로그인을 마치지 못했습니다.";
// The code a sign-in the user cancelled reports, whatever else it carries.
inline constexpr long kCancelledCode = -5;
// The redirect's error word for a user who declined on Google's page.
inline constexpr std::string_view kDeniedError = "access_denied";
// What the authorization asks for: an identity token with the e-mail address.
inline constexpr std::string_view kScope = "openid email";

struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};
// The identity token, a cancellation, or a failure text.
using Answer = std::variant<std::string, Cancelled, Failed>;

// The outcome of one attempt from what it reported: an empty token counts as
// none; the cancel code wins over everything; a token without an error code
// is the answer; otherwise the error text, or kNoResultText without one.
Answer sign_in_result(std::optional<std::string> token, long code, std::optional<std::string> text);

// What the browser hand-off needs.
struct Browser {
    platform::Opener& opener;
    core::TaskPool& blocking;
    // How long the browser waits for its result page once it is back.
    std::chrono::steady_clock::duration page_limit;
};

// What one interactive sign-in ends with. With an identity token, the
// browser is still waiting for its result page: the caller answers it once
// its own sign-in has ended (or lets `browser` go, which shows the failure
// page). With any other answer the browser has had its page already.
struct Result {
    Answer answer;
    loopback::PendingPage browser;
};

// One interactive sign-in with the raw `nonce` (the authorization request
// carries its hash). Has no time limit of its own.
Result identity_token(const Settings& settings, Browser browser, std::string_view nonce,
                      std::stop_token stop);

}  // namespace google_sign_in
