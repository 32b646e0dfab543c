/*
 * Runs one sign-in through the browser and turns what comes back into a token, a cancellation or a
 * failure text. identity_token binds the listener, opens the authorization address built from its
 * port, waits for the callback and trades the code for a token in exchange. Both the redirect's
 * error word and the exchange's outcome pass through sign_in_result, which settles the answer. The
 * state, verifier and redirect made at the start belong to a single attempt and must stay the same
 * through its later steps.
 */
#include "google_sign_in/google_sign_in.hpp"

#include <array>
#include <memory>
#include <vector>

#include "apple_sign_in/apple_sign_in.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "google_sign_in/settings.hpp"
#include "http/client.hpp"

namespace google_sign_in {

namespace {

// An answer of the token endpoint larger than this is no token answer.
constexpr std::size_t kMaxTokenAnswer = 1 << 20;

// 32 random bytes give 43 base64url characters before any padding, the shortest verifier that PKCE
// allows.
std::string random_text() {
    std::array<std::uint8_t, 32> bytes{};
    core::random_bytes(bytes);
    return core::base64url_encode(bytes);
}

// Exchanges the authorization code at the token endpoint. Answers the
// identity token (possibly empty); a refusal is the endpoint's own words.
core::Result<std::string> exchange(const Settings& settings, std::string_view code,
                                   std::string_view redirect, std::string_view verifier,
                                   std::stop_token stop) {
    // The redirect must be the same text that the authorization request carried, or the endpoint
    // refuses the code.
    std::vector<core::TextPair> pairs{{"grant_type", "authorization_code"},
                                      {"code", code},
                                      {"redirect_uri", redirect},
                                      {"client_id", settings.client_id},
                                      {"client_secret", settings.client_secret},
                                      {"code_verifier", verifier}};
    // A client without a secret sends none rather than an empty one.
    if (settings.client_secret.empty())
        std::erase_if(pairs, [](const core::TextPair& p) { return p.first == "client_secret"; });
    std::string body = core::encode_pairs(pairs);
    http::Request request{
        "POST",
        settings.token_endpoint,
        {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
        core::as_bytes(body)};
    http::Options options;
    options.max_body = kMaxTokenAnswer;
    // Test builds may point the endpoint at a plain-HTTP peer on loopback.
    options.allow_http = http::test_options_allowed();
#if defined(SORREL_TEST_SEAMS)
    if (!settings.ca_file.empty()) options.ca_file = settings.ca_file;
#endif
    auto answer = http::perform(request, options, std::move(stop));
    if (!answer) {
        if (answer.error().kind == core::Error::Kind::too_large)
            return core::fail(core::Error::Kind::too_large, "token answer too large");
        return std::unexpected(std::move(answer.error()));
    }
    long status = answer->status;
    // A body that is not JSON is no error yet: text_of finds nothing in it, so a refusal falls
    // back to the HTTP status and a success to an empty token.
    auto json = core::parse_json(core::as_text(answer->body));
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        if (!json || !json->is_object()) return std::nullopt;
        auto it = json->find(key);
        if (it == json->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (status < 200 || status >= 300) {
        // The endpoint's own words when it gave any.
        constexpr auto refused = core::Error::Kind::refused;
        // The description comes first because it is the fuller text; the short error word is used
        // only without one.
        if (auto description = text_of("error_description"))
            return core::fail(refused, std::move(*description));
        if (auto error = text_of("error")) return core::fail(refused, std::move(*error));
        return core::fail(refused, "token endpoint answered HTTP " + std::to_string(status));
    }
    // A success without an identity token gives an empty string, which sign_in_result later turns
    // into kNoResultText.
    return text_of("id_token").value_or("");
}

}  // namespace

Settings Settings::standard() {
    Settings out;
    out.client_id = settings::kClientId;
    out.client_secret = settings::kClientSecret;
    out.authorization_endpoint = settings::kAuthorizationEndpoint;
    out.token_endpoint = settings::kTokenEndpoint;
    return out;
}

Answer sign_in_result(std::optional<std::string> token, long code,
                      std::optional<std::string> text) {
    // Has to come before the checks below, or an empty token with code 0 would count as a sign-in.
    if (token && token->empty()) token.reset();
    if (code == kCancelledCode) return Cancelled{};
    // A token that arrives with an error code is dropped: code 1 with the text "x" gives Failed
    // with "x", whatever the token.
    if (code == 0 && token) return std::move(*token);
    if (text) return Failed{std::move(*text)};
    return Failed{std::string(kNoResultText)};
}

Result identity_token(const Settings& settings, Browser browser, std::string_view nonce,
                      std::stop_token stop) {
    auto failed = [](std::string text) { return Result{Failed{std::move(text)}, {}}; };
    // Bound before anything else because the redirect address needs the listener's port, and the
    // browser may come back as soon as the page opens.
    auto listener = loopback::Listener::bind();
    if (!listener) return failed(listener.error().message);

    std::string state = random_text();
    std::string verifier = random_text();
    // The hash is taken over the verifier's text, not over the 32 bytes behind it, because the
    // endpoint repeats it on the text it gets as code_verifier.
    std::string challenge = core::base64url_encode(core::sha256(core::as_bytes(verifier)));
    std::string redirect = "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback";
    std::string hashed = apple_sign_in::hashed(nonce);

    std::string address = settings.authorization_endpoint;
    // An endpoint that already has a query is continued with '&' instead of getting a second '?'.
    address += address.find('?') == std::string::npos ? '?' : '&';
    address += core::encode_pairs({{"response_type", "code"},
                                   {"client_id", settings.client_id},
                                   {"redirect_uri", redirect},
                                   {"scope", kScope},
                                   {"state", state},
                                   {"nonce", hashed},
                                   {"code_challenge", challenge},
                                   {"code_challenge_method", "S256"}});

    if (auto opened = loopback::open_url(address, browser.opener, browser.blocking, stop); !opened)
        return failed(opened.error().message);

    auto callback = loopback::wait_for_callback(*listener, state, stop);
    if (!callback) {
        // Tested first, so that a stopped attempt reports kNotFinishedText and not whatever error
        // the interrupted wait gave.
        if (stop.stop_requested()) return failed(std::string(kNotFinishedText));
        // 401: the redirect's error word; the browser already shows the
        // failure page.
        if (callback.error().status == 401) {
            const std::string& word = callback.error().message;
            // Declining on the consent page counts as a cancellation. Other words get code 1 and
            // become the failure text themselves.
            return {sign_in_result(std::nullopt, word == kDeniedError ? kCancelledCode : 1, word),
                    {}};
        }
        return failed(callback.error().message);
    }

    // The browser's time for its page starts now, whatever comes after.
    loopback::PendingPage page(std::move(callback->connection), browser.page_limit);
    // A callback without a code is not refused here: the exchange runs with an empty one, and its
    // outcome decides the answer.
    auto code = loopback::query_value(callback->address, "code").value_or("");
    auto token = exchange(settings, code, redirect, verifier, stop);
    Answer answer = token ? sign_in_result(std::move(*token), 0, std::nullopt)
                          : sign_in_result(std::nullopt, 1, std::move(token.error().message));
    // Only a token leaves the page waiting, for the caller to finish after its own sign-in. Other
    // answers end here, so the browser gets its failure page before the return.
    if (!std::holds_alternative<std::string>(answer)) page.finish(false);
    return {std::move(answer), std::move(page)};
}

}  // namespace google_sign_in
