/*
 * Signs the user in to ChatGPT or OpenRouter through the browser and saves the result as a
 * connection. Both flows take the same path: make a verifier and a state, bind a loopback
 * listener, open the provider's page, wait for the callback, trade its code for a credential, save
 * it, and only then finish the browser's connection. The listener must exist before the page
 * opens, since the callback goes to its port. Each flow checks its stop token once more before
 * saving. register_sign_ins offers both as commands sharing SIGN_IN, so starting one stops the
 * other.
 */
#include "connections/sign_in.hpp"

#include <array>
#include <sstream>

#include "account/failure.hpp"
#include "connections/http_client.hpp"
#include "connections/only_latest.hpp"
#include "connections/tokens.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/url.hpp"

namespace connections {
namespace {

// Serves as verifier, state and nonce. 32 bytes give at least 43 base64url characters, the
// shortest code verifier PKCE allows.
std::string random_text() {
    std::array<std::uint8_t, 32> bytes{};
    core::random_bytes(bytes);
    return core::base64url_encode(bytes);
}

// Hashes the verifier's text, not the 32 bytes behind it, because the provider receives that text
// later and repeats the same SHA-256 to compare.
std::string challenge_of(std::string_view verifier) {
    auto digest = core::sha256(core::as_bytes(verifier));
    return core::base64url_encode(digest);
}

}  // namespace

// Tries up to 20 times with 100 ms pauses, about two seconds in all, so a port that is just being
// released can still be had. A stop ends it as canceled; running out of tries answers 409. Port 0
// asks the system for a free port.
core::Result<loopback::Listener> bind(std::uint16_t port, const SignInHost& host,
                                      std::stop_token stop) {
    for (int attempt = 1; attempt <= 20; ++attempt) {
        if (stop.stop_requested()) return core::fail_canceled();
        if (auto listener = loopback::Listener::bind(port)) return std::move(*listener);
        if (!host.sleep(stop, std::chrono::milliseconds(100))) return core::fail_canceled();
    }
    return core::fail_status(409,
                             std::to_string(port) +
                                 "번 포트를 다른 프로그램이 쓰고 있습니다. Codex 같은 다른 앱의 "
                                 "로그인을 마친 뒤 다시 시도해 주세요.");
}

core::Result<loopback::Callback> wait_callback(const loopback::Listener& listener,
                                               std::string_view state, const SignInHost& host,
                                               std::stop_token stop) {
    auto [callback, timed_out] = core::run_within(stop, host.limit, [&](std::stop_token limited) {
        return loopback::wait_for_callback(listener, state, std::move(limited));
    });
    // Checked before the time limit, so that a stop answers canceled whatever else ended the wait.
    if (stop.stop_requested()) return core::fail_canceled();
    if (timed_out)
        return core::fail_status(408,
                                 "로그인을 5분 안에 마치지 않아 멈췄습니다. 다시 시도해 주세요.");
    // A 401 carries the error word as its message: "access_denied" becomes the text for a declined
    // sign-in, and another word is shown in brackets. Other failures pass through unchanged.
    if (!callback && callback.error().status == 401) {
        const std::string& word = callback.error().message;
        if (word == "access_denied")
            return core::fail_status(401, "브라우저에서 로그인을 취소했거나 허용하지 않았습니다.");
        return core::fail_status(401, "로그인하지 못했습니다(" + word + ").");
    }
    if (!callback) return std::unexpected(callback.error());
    return std::move(*callback);
}

// port has to be the one the listener really got, since the browser is sent back there. The
// challenge method must match the one exchange names.
std::string sign_in_url(const Module& module, std::uint16_t port, std::string_view challenge,
                        std::string_view state) {
    return module.settings.openrouter_authorize + "?" +
           form({{"callback_url", "http://localhost:" + std::to_string(port) + "/callback"},
                 {"code_challenge", std::string(challenge)},
                 {"code_challenge_method", "S256"},
                 {"state", std::string(state)},
                 {"key_label", std::string(kKeyLabel)}});
}

// Sends the verifier itself, which the provider checks against the challenge in sign_in_url. No
// answer gives 502, a status outside 200 to 299 or a blank key gives 401, and a body that is not a
// JSON object with a string "key" is a plain failure.
core::Result<std::string> exchange(const Module& module, std::string_view code,
                                   std::string_view verifier, std::stop_token stop) {
    http::Options options = http_client().options;
    options.total_timeout = std::chrono::seconds(30);
    options.max_body = 1 << 20;
    core::Json body = core::Json::object();
    body["code"] = code;
    body["code_verifier"] = verifier;
    body["code_challenge_method"] = "S256";
    std::string text = body.dump();
    http::Request request{"POST",
                          module.settings.openrouter_keys,
                          {{"content-type", "application/json"}},
                          core::as_bytes(text)};
    auto answer = http::perform(request, options, std::move(stop));
    if (!answer) return core::fail_status(502, client_error_text(answer.error()));
    if (answer->status < 200 || answer->status > 299)
        return core::fail_status(401, "OpenRouter 키를 받지 못했습니다(" +
                                          std::to_string(answer->status) + " " +
                                          std::string(http::reason_phrase(answer->status)) + ").");
    auto json = core::parse_json(core::as_text(answer->body));
    if (!json) return core::fail(json.error().message);
    if (!json->is_object() || !json->contains("key") || !(*json)["key"].is_string())
        return core::fail("missing field `key`");
    std::string key = (*json)["key"];
    if (core::trim_white_space(key).empty())
        return core::fail_status(401, "OpenRouter 키를 받지 못했습니다.");
    return key;
}

// Cuts out the middle of header.payload.signature: for "h.p.s" the first dot leaves "p.s" and the
// next one "p"; without a second dot the rest is used whole. Whatever cannot be read gives
// nullopt, which sign_in_chatgpt treats like a wrong nonce.
std::optional<std::string> token_nonce(std::string_view id_token) {
    auto dot = id_token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view payload = id_token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    auto bytes = core::base64url_decode(payload);
    if (!bytes) return std::nullopt;
    auto json = core::parse_json(core::as_text(*bytes));
    if (!json || !json->is_object()) return std::nullopt;
    auto it = json->find("nonce");
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Signs in again on the first ChatGPT connection when there is one, keeping its entry and client
// id; otherwise a template with an empty id goes to save. A missing or unreadable stored grant is
// no error: the flow then starts with the placeholder client.
core::Result<Connection> sign_in_chatgpt(const Module& module, const SignInHost& host,
                                         std::stop_token stop) {
    auto list = load(module);
    if (!list) return std::unexpected(std::move(list.error()));
    Connection connection{"", Kind::chatgpt, "ChatGPT", "", nullptr};
    std::optional<std::string> known_client;
    for (const auto& c : *list)
        if (c.kind == Kind::chatgpt) {
            connection = c;
            if (auto secret = read_key(module, c.id); secret && *secret)
                if (auto grant = ChatgptGrant::parse(**secret)) known_client = grant->client;
            break;
        }
    auto host_text = host_id(module);
    if (!host_text) return std::unexpected(std::move(host_text.error()));
    std::string verifier = random_text();
    std::string state = random_text();
    std::string nonce = random_text();
    // The port is fixed because the redirect address below names it.
    auto listener = bind(kChatgptPort, host, stop);
    if (!listener) return std::unexpected(std::move(listener.error()));

    // The same string goes into the authorize address and the token request; OAuth requires the
    // two to be equal.
    const std::string redirect =
        "http://127.0.0.1:" + std::to_string(kChatgptPort) + "/auth/callback";
    const Settings& s = module.settings;
    // Only checks that the configured address parses; the text itself is used below.
    if (auto parsed = core::parse_url(s.chatgpt_authorize); !parsed)
        return std::unexpected(parsed.error());
    std::vector<std::pair<std::string, std::string>> pairs{
        {"client_id", known_client.value_or(s.chatgpt_placeholder_client)},
        {"ext_agent_host_id", *host_text},
        {"response_type", "code"},
        {"redirect_uri", redirect},
        {"scope", "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct"},
        {"resource", s.openai_base},
        {"state", state},
        {"nonce", nonce},
        {"code_challenge", challenge_of(verifier)},
        {"code_challenge_method", "S256"}};
    if (!known_client) pairs.emplace_back("agent_name_hint", std::string(kKeyLabel));
    std::string address = s.chatgpt_authorize + "?" + form(pairs);
    if (auto opened = loopback::open_url(address, host.opener, host.blocking, stop); !opened)
        return std::unexpected(opened.error());
    auto callback = wait_callback(*listener, state, host, stop);
    if (!callback) return std::unexpected(std::move(callback.error()));

    // A lambda, so that each early return still reaches finish_callback, which is given the final
    // outcome and not just the arrival of a code.
    core::Result<Connection> result = [&]() -> core::Result<Connection> {
        std::string code = loopback::query_value(callback->address, "code").value_or("");
        auto given = loopback::query_value(callback->address, "client_id");
        // With a known client "A", a callback without client_id keeps "A" and one naming "B" is
        // refused. With none known, the callback has to name the client.
        if (!given && !known_client)
            return core::fail_status(401, "ChatGPT 앱 등록을 마치지 못했습니다.");
        if (given && known_client && *given != *known_client)
            return core::fail_status(401, "ChatGPT가 다른 앱 id를 돌려주었습니다.");
        std::string client = given ? *given : *known_client;
        auto reply = chatgpt_token(module,
                                   {{"grant_type", "authorization_code"},
                                    {"client_id", client},
                                    {"code", code},
                                    {"code_verifier", verifier},
                                    {"redirect_uri", redirect},
                                    {"resource", s.openai_base}},
                                   stop);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // Ties the tokens to this sign-in: the nonce sent in the authorize address has to come
        // back in the id token. A missing id token or nonce fails just like a different one.
        std::optional<std::string> said =
            reply->id_token ? token_nonce(*reply->id_token) : std::nullopt;
        if (!said || *said != nonce)
            return core::fail_status(401, "ChatGPT 로그인 응답을 확인하지 못했습니다.");
        bool allowed = false;
        // Compared word by word, so "openid chatgpt.tokens.use.direct" passes, while a longer word
        // that merely contains the name does not. A reply without a scope counts as not allowed.
        std::istringstream scopes(reply->scope.value_or(""));
        for (std::string word; scopes >> word;)
            if (word == "chatgpt.tokens.use.direct") allowed = true;
        if (!allowed)
            return core::fail_status(
                403, "ChatGPT 플랜 사용을 허용하지 않았습니다. 다시 로그인해 허용해 주세요.");
        // The grant saved below is built from the client id and this token, so there is nothing to
        // store without it.
        if (!reply->refresh_token)
            return core::fail_status(401, "ChatGPT 갱신 토큰을 받지 못했습니다.");
        // An abort that came during the token request stores nothing.
        if (stop.stop_requested()) return core::fail_canceled();
        ChatgptGrant grant{client, *reply->refresh_token};
        auto saved = save(module, connection, grant.text());
        if (!saved) return std::unexpected(std::move(saved.error()));
        // Comes after save because remember needs the saved id. The empty stop token keeps a
        // cancel from interrupting this lock, and if the lock fails the sign-in still succeeds,
        // only without a remembered token.
        if (auto held = CHATGPT_TOKENS.lock({})) remember(saved->id, *reply, *held);
        return saved;
    }();
    loopback::finish_callback(std::move(callback->connection), bool(result));
    return result;
}

core::Result<Connection> sign_in_openrouter(const Module& module, const SignInHost& host,
                                            std::stop_token stop) {
    std::string verifier = random_text();
    std::string state = random_text();
    // No fixed port is needed here: the callback address is built from the port actually bound.
    auto listener = bind(0, host, stop);
    if (!listener) return std::unexpected(std::move(listener.error()));
    std::string address = sign_in_url(module, listener->port(), challenge_of(verifier), state);
    if (auto opened = loopback::open_url(address, host.opener, host.blocking, stop); !opened)
        return std::unexpected(opened.error());
    auto callback = wait_callback(*listener, state, host, stop);
    if (!callback) return std::unexpected(std::move(callback.error()));
    std::string code = loopback::query_value(callback->address, "code").value_or("");
    core::Result<Connection> result = [&]() -> core::Result<Connection> {
        auto key = exchange(module, code, verifier, stop);
        if (!key) return std::unexpected(std::move(key.error()));
        // An abort that came during the exchange stores nothing.
        if (stop.stop_requested()) return core::fail_canceled();
        return save_signed_in(module, std::move(*key));
    }();
    loopback::finish_callback(std::move(callback->connection), bool(result));
    return result;
}

// The commands run after this call has returned, so they and their operations share ownership of
// the host. module is kept as a bare pointer and must outlive them.
void register_sign_ins(ipc::Registry& registry, Module& module, SignInHost host) {
    auto shared = std::make_shared<SignInHost>(std::move(host));
    Module* m = &module;
    using SignIn = core::Result<Connection> (*)(const Module&, const SignInHost&, std::stop_token);
    // Each sign-in runs through the shared slot; the command only awaits it.
    auto add = [&](std::string name, SignIn sign_in) {
        registry.add0(std::move(name), ipc::Runs::task, [m, shared, sign_in] {
            return account::guarded([&] {
                // The command's task blocks here until the sign-in's own task ends; a newer
                // sign-in or a cancel ends the wait with the canceled error, answered below like
                // other failures.
                auto signed_in =
                    only_latest(SIGN_IN, m->tasks, [m, shared, sign_in](std::stop_token stop) {
                        return sign_in(*m, *shared, std::move(stop));
                    });
                if (!signed_in) return account::Failure::of(signed_in.error()).answer();
                return ipc::Answer::ok(to_json(*signed_in));
            });
        });
    };
    add("ai_connection_sign_in_chatgpt", &sign_in_chatgpt);
    add("ai_connection_sign_in", &sign_in_openrouter);
}

}  // namespace connections
