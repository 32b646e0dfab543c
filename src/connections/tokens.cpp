/*
 * Turns a connection's stored refresh grant into an access token and keeps that token in memory
 * until shortly before it expires. A request takes the cache lock, looks for a token still valid,
 * and otherwise reads the grant, posts it to the token endpoint, caches the reply and stores a
 * rotated refresh token. The lock is held through all of this, so requests arriving together cause
 * one refresh and the later ones find its result.
 */
#include "connections/tokens.hpp"

#include <array>

#include "connections/http_client.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"

namespace connections {

TokenCache CHATGPT_TOKENS;

namespace {

namespace jrec = core::json_record;

// One table both writes and reads the grant, so text() and parse() agree on the key names.
// Renaming a key makes stored grants unreadable, and chatgpt_access then asks for a new sign-in.
const jrec::Table<ChatgptGrant> kChatgptGrant{
    "struct ChatgptGrant",
    {jrec::field<&ChatgptGrant::client>("client"), jrec::field<&ChatgptGrant::refresh>("refresh")}};

// Only read; the fields stand in the order they are looked at.
const jrec::Table<TokenResponse> kTokenResponse{
    "struct TokenResponse",
    {jrec::field<&TokenResponse::access_token>("access_token"),
     jrec::field<&TokenResponse::refresh_token>("refresh_token", jrec::Presence::when_set),
     jrec::field<&TokenResponse::scope>("scope", jrec::Presence::when_set),
     jrec::field<&TokenResponse::id_token>("id_token", jrec::Presence::when_set),
     jrec::field<&TokenResponse::expires_in>("expires_in", jrec::Presence::when_set)}};

}  // namespace

std::string ChatgptGrant::text() const {
    return kChatgptGrant.write(*this).dump();
}

core::Result<ChatgptGrant> ChatgptGrant::parse(std::string_view text) {
    auto json = core::parse_json_strict(text);
    if (!json) return core::fail(json.error().message);
    const auto tree = core::json_reader::from_json(*json);
    return jrec::read_plain(kChatgptGrant, core::json_reader::Node(tree),
                            "the grant is not an object");
}

core::Result<TokenResponse> TokenResponse::parse(std::string_view text) {
    auto json = core::parse_json(text);
    if (!json) return core::fail(json.error().message);
    const auto tree = core::json_reader::from_json(*json);
    return jrec::read_plain(kTokenResponse, core::json_reader::Node(tree),
                            "the token reply is not an object");
}

std::optional<TokenCache::Held> TokenCache::lock(std::stop_token stop) {
    // The guard moves into Held, so the lock lasts exactly as long as the caller keeps that
    // object.
    auto held = mutex_.lock(std::move(stop));
    if (!held) return std::nullopt;
    return Held(*this, std::move(*held));
}

core::Result<TokenResponse> chatgpt_token(
    const Module& module, const std::vector<std::pair<std::string, std::string>>& pairs,
    std::stop_token stop) {
    auto answer = post_form(module.settings.chatgpt_token_endpoint, pairs, {}, std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    std::string_view text = core::as_text(answer->body);
    if (answer->status >= 200 && answer->status < 300) return TokenResponse::parse(text);
    // Looked for as plain text anywhere in the body, so the reply needn't be JSON of a known
    // shape. A 400 containing "invalid_grant" thus becomes a 401 asking for a new sign-in, while
    // other failures keep their own status.
    static constexpr std::array<std::string_view, 6> kSignInAgain{
        "invalid_grant",         "invalid_refresh_token",     "token_expired",
        "refresh_token_expired", "refresh_token_invalidated", "refresh_token_reused"};
    for (auto word : kSignInAgain)
        if (text.find(word) != std::string_view::npos)
            return core::fail_status(401, std::string(kSignInAgainText));
    return core::fail_status(static_cast<std::uint16_t>(answer->status),
                             "ChatGPT 토큰을 받지 못했습니다(" + std::to_string(answer->status) +
                                 " " + std::string(http::reason_phrase(answer->status)) + ").");
}

void remember(std::string_view id, const TokenResponse& reply, TokenCache::Held& cache) {
    // The 60 s margin retires a token before the endpoint does: 3600 becomes 3540. The count is
    // unsigned, so 59 is set to 0 first; subtracting would wrap to a huge lifetime. With 0 the
    // entry expires at once, as the lookup wants a time strictly later than now.
    std::chrono::seconds lifetime{3540};
    if (reply.expires_in)
        lifetime = std::chrono::seconds(*reply.expires_in < 60 ? 0 : *reply.expires_in - 60);
    cache.entries().insert_or_assign(
        std::string(id), std::pair{reply.access_token, CHATGPT_TOKENS.now() + lifetime});
}

core::Result<std::string> chatgpt_access(const Module& module, std::string_view id,
                                         std::stop_token stop) {
    // One lock serves all connections, so a refresh for one id also holds up lookups for the
    // others. A stop while waiting ends as canceled.
    auto held = CHATGPT_TOKENS.lock(stop);
    if (!held) return core::fail_canceled();
    auto& entries = held->entries();
    if (auto it = entries.find(std::string(id));
        it != entries.end() && it->second.second > CHATGPT_TOKENS.now())
        return it->second.first;

    auto secret = read_key(module, id);
    if (!secret) return std::unexpected(std::move(secret.error()));
    // A missing or unreadable grant can only be cured by signing in again, hence 401; a credential
    // store failure above keeps its own error.
    if (!*secret) return core::fail_status(401, std::string(kSignInAgainText));
    auto grant = ChatgptGrant::parse(**secret);
    if (!grant) return core::fail_status(401, std::string(kSignInAgainText));

    auto reply = chatgpt_token(module,
                               {{"grant_type", "refresh_token"},
                                {"client_id", grant->client},
                                {"refresh_token", grant->refresh},
                                {"resource", module.settings.openai_base}},
                               stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    remember(id, *reply, *held);
    // The next refresh reads its grant from the credential store, so a new refresh token must be
    // there before the lock is released. Without one in the reply, the stored grant stays in use.
    if (reply->refresh_token) {
        ChatgptGrant rotated{grant->client, *reply->refresh_token};
        SORREL_TRY(put_key(module, id, rotated.text()));
    }
    return reply->access_token;
}

}  // namespace connections
