#include "connections/sign_in.hpp"

#include <array>

#include "connections/http_client.hpp"
#include "connections/only_latest.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace connections {
namespace {

std::string random_text() {
    std::array<std::uint8_t, 32> bytes{};
    core::random_bytes(bytes);
    return core::base64url_encode(bytes);
}

std::string challenge_of(std::string_view verifier) {
    auto digest = core::sha256(core::as_bytes(verifier));
    return core::base64url_encode(digest);
}

}  // namespace

Outcome<account::Listener> bind(std::uint16_t port, const SignInHost& host, std::stop_token stop) {
    for (int attempt = 1; attempt <= 20; ++attempt) {
        if (stop.stop_requested()) return account::fail(499, "canceled");
        if (auto listener = account::Listener::bind(port)) return std::move(*listener);
        if (!host.sleep(stop, std::chrono::milliseconds(100)))
            return account::fail(499, "canceled");
    }
    return account::fail(409, std::to_string(port) +
                                  "번 포트를 다른 프로그램이 쓰고 있습니다. Codex 같은 다른 앱의 "
                                  "로그인을 마친 뒤 다시 시도해 주세요.");
}

Outcome<account::Callback> wait_callback(const account::Listener& listener, std::string_view state,
                                         const SignInHost& host, std::stop_token stop) {
    auto [callback, timed_out] = core::run_within(stop, host.limit, [&](std::stop_token limited) {
        return account::wait_for_callback(listener, state, std::move(limited));
    });
    if (stop.stop_requested()) return account::fail(499, "canceled");
    if (timed_out)
        return account::fail(408, "로그인을 5분 안에 마치지 않아 멈췄습니다. 다시 시도해 주세요.");
    if (!callback && callback.error().status == 401) {
        const std::string& word = callback.error().message;
        if (word == "access_denied")
            return account::fail(401, "브라우저에서 로그인을 취소했거나 허용하지 않았습니다.");
        return account::fail(401, "로그인하지 못했습니다(" + word + ").");
    }
    return std::move(callback);
}

std::string sign_in_url(const Module& module, std::uint16_t port, std::string_view challenge,
                        std::string_view state) {
    return module.settings.openrouter_authorize + "?" +
           form({{"callback_url", "http://localhost:" + std::to_string(port) + "/callback"},
                 {"code_challenge", std::string(challenge)},
                 {"code_challenge_method", "S256"},
                 {"state", std::string(state)},
                 {"key_label", std::string(kKeyLabel)}});
}

Outcome<std::string> exchange(const Module& module, std::string_view code,
                              std::string_view verifier, std::stop_token stop) {
    auto client = http_client();
    if (!client) return account::fail(std::move(client.error()));
    http::Options options = client->options;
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
    if (!answer) return account::fail(502, client_error_text(answer.error()));
    if (answer->status < 200 || answer->status > 299)
        return account::fail(401, "OpenRouter 키를 받지 못했습니다(" +
                                      std::to_string(answer->status) + " " +
                                      std::string(http::reason_phrase(answer->status)) + ").");
    auto json = core::parse_json(core::as_text(answer->body));
    if (!json) return account::fail(Failure::other(json.error().message));
    if (!json->is_object() || !json->contains("key") || !(*json)["key"].is_string())
        return account::fail(Failure::other("missing field `key`"));
    std::string key = (*json)["key"];
    if (trim(key).empty()) return account::fail(401, "OpenRouter 키를 받지 못했습니다.");
    return key;
}

Outcome<Connection> sign_in_openrouter(const Module& module, const SignInHost& host,
                                       std::stop_token stop) {
    std::string verifier = random_text();
    std::string state = random_text();
    auto listener = bind(0, host, stop);
    if (!listener) return account::fail(std::move(listener.error()));
    std::string address = sign_in_url(module, listener->port(), challenge_of(verifier), state);
    if (auto opened = account::open_url(address, host.opener, host.blocking, stop); !opened)
        return account::fail(std::move(opened.error()));
    auto callback = wait_callback(*listener, state, host, stop);
    if (!callback) return account::fail(std::move(callback.error()));
    std::string code = account::query_value(callback->address, "code").value_or("");
    Outcome<Connection> result = [&]() -> Outcome<Connection> {
        auto key = exchange(module, code, verifier, stop);
        if (!key) return account::fail(std::move(key.error()));
        // An abort that came during the exchange stores nothing.
        if (stop.stop_requested()) return account::fail(499, "canceled");
        return save_signed_in(module, std::move(*key));
    }();
    account::finish_callback(std::move(callback->connection), bool(result));
    return result;
}

void register_sign_ins(ipc::Registry& registry, Module& module, SignInHost host) {
    auto shared = std::make_shared<SignInHost>(std::move(host));
    Module* m = &module;
    registry.add0("ai_connection_sign_in", ipc::Runs::task, [m, shared] {
        return account::guarded([&] {
            auto signed_in = only_latest(SIGN_IN, m->tasks, [m, shared](std::stop_token stop) {
                return sign_in_openrouter(*m, *shared, std::move(stop));
            });
            if (!signed_in) return signed_in.error().answer();
            return ipc::Answer::ok(to_json(*signed_in));
        });
    });
}

}  // namespace connections
