#include "connections/tokens.hpp"

#include <array>

#include "connections/http_client.hpp"
#include "core/json_reader.hpp"

namespace connections {

TokenCache CHATGPT_TOKENS;

std::string ChatgptGrant::text() const {
    core::Json out = core::Json::object();
    out["client"] = client;
    out["refresh"] = refresh;
    return out.dump();
}

std::expected<ChatgptGrant, std::string> ChatgptGrant::parse(std::string_view text) {
    auto json = core::parse_json_strict(text);
    if (!json) return std::unexpected(json.error().message);
    if (!json->is_object()) return std::unexpected("the grant is not an object");
    ChatgptGrant grant;
    for (auto [key, into] : {std::pair{"client", &grant.client}, {"refresh", &grant.refresh}}) {
        auto it = json->find(key);
        if (it == json->end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string()) return std::unexpected(std::string("`") + key + "` is not a string");
        *into = it->get<std::string>();
    }
    return grant;
}

std::expected<TokenResponse, std::string> TokenResponse::parse(std::string_view text) {
    auto json = core::parse_json(text);
    if (!json) return std::unexpected(json.error().message);
    if (!json->is_object()) return std::unexpected("the token reply is not an object");
    TokenResponse reply;
    auto it = json->find("access_token");
    if (it == json->end()) return std::unexpected("missing field `access_token`");
    if (!it->is_string()) return std::unexpected("`access_token` is not a string");
    reply.access_token = it->get<std::string>();
    for (auto [key, into] : {std::pair{"refresh_token", &reply.refresh_token},
                             {"scope", &reply.scope},
                             {"id_token", &reply.id_token}}) {
        auto found = json->find(key);
        if (found == json->end() || found->is_null()) continue;
        if (!found->is_string())
            return std::unexpected(std::string("`") + key + "` is not a string");
        *into = found->get<std::string>();
    }
    if (auto found = json->find("expires_in"); found != json->end() && !found->is_null()) {
        if (!found->is_number_unsigned() && !(found->is_number_integer() && *found >= 0))
            return std::unexpected("`expires_in` is not an unsigned integer");
        reply.expires_in = found->get<std::uint64_t>();
    }
    return reply;
}

std::optional<TokenCache::Held> TokenCache::lock(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    if (!free_.wait(guard, stop, [&] { return !held_; })) return std::nullopt;
    held_ = true;
    return Held(*this);
}

void TokenCache::release() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    free_.notify_one();
}

Outcome<TokenResponse> chatgpt_token(const Module& module,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     std::stop_token stop) {
    auto answer = post_form(module.settings.chatgpt_token_endpoint, pairs, {}, std::move(stop));
    if (!answer) return account::fail(std::move(answer.error()));
    std::string_view text = core::as_text(answer->body);
    if (answer->status >= 200 && answer->status < 300) {
        auto reply = TokenResponse::parse(text);
        if (!reply) return account::fail(Failure::other(std::move(reply.error())));
        return std::move(*reply);
    }
    static constexpr std::array<std::string_view, 6> kSignInAgain{
        "invalid_grant",         "invalid_refresh_token",     "token_expired",
        "refresh_token_expired", "refresh_token_invalidated", "refresh_token_reused"};
    for (auto word : kSignInAgain)
        if (text.find(word) != std::string_view::npos)
            return account::fail(401, std::string(kSignInAgainText));
    return account::fail(static_cast<std::uint16_t>(answer->status),
                         "ChatGPT 토큰을 받지 못했습니다(" + std::to_string(answer->status) + " " +
                             std::string(http::reason_phrase(answer->status)) + ").");
}

void remember(std::string_view id, const TokenResponse& reply, TokenCache::Held& cache) {
    std::chrono::seconds lifetime{3540};
    if (reply.expires_in)
        lifetime = std::chrono::seconds(*reply.expires_in < 60 ? 0 : *reply.expires_in - 60);
    cache.entries().insert_or_assign(
        std::string(id), std::pair{reply.access_token, CHATGPT_TOKENS.now() + lifetime});
}

Outcome<std::string> chatgpt_access(const Module& module, std::string_view id,
                                    std::stop_token stop) {
    auto held = CHATGPT_TOKENS.lock(stop);
    if (!held) return account::fail(499, "canceled");
    auto& entries = held->entries();
    if (auto it = entries.find(std::string(id));
        it != entries.end() && it->second.second > CHATGPT_TOKENS.now())
        return it->second.first;

    auto secret = read_key(module, id);
    if (!secret) return account::fail(std::move(secret.error()));
    if (!*secret) return account::fail(401, std::string(kSignInAgainText));
    auto grant = ChatgptGrant::parse(**secret);
    if (!grant) return account::fail(401, std::string(kSignInAgainText));

    auto reply = chatgpt_token(module,
                               {{"grant_type", "refresh_token"},
                                {"client_id", grant->client},
                                {"refresh_token", grant->refresh},
                                {"resource", module.settings.openai_base}},
                               stop);
    if (!reply) return account::fail(std::move(reply.error()));
    remember(id, *reply, *held);
    if (reply->refresh_token) {
        ChatgptGrant rotated{grant->client, *reply->refresh_token};
        if (auto put = put_key(module, id, rotated.text()); !put)
            return account::fail(std::move(put.error()));
    }
    return reply->access_token;
}

}  // namespace connections
