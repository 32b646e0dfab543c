/*
 * Finds an access token for a Copilot connection, trying the token cache, then the stored grant,
 * then a refresh at GitHub. The stored grant and GitHub's replies are read through the field
 * tables below. A refreshed token goes into the cache first, and a rotated refresh token goes to
 * the credential store after it. The cache lock is held from the first lookup to that last write,
 * so waiting requests find the new token instead of spending the same refresh token again.
 */
#include "connections/copilot/access.hpp"

#include <algorithm>

#include "connections/http_client.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"

namespace connections::copilot {
namespace jr = core::json_reader;

TokenCache TOKENS;

namespace {

namespace jrec = core::json_record;

const jrec::Table<Grant> kGrant{"struct Grant",
                                {jrec::field<&Grant::refresh>("refresh", jrec::Presence::defaulted),
                                 jrec::field<&Grant::access>("access", jrec::Presence::defaulted)}};

// Only read: GitHub's reply to the device-code and token requests.
const jrec::Table<TokenReply> kTokenReply{
    "struct TokenReply",
    {jrec::field<&TokenReply::access_token>("access_token", jrec::Presence::when_set),
     jrec::field<&TokenReply::refresh_token>("refresh_token", jrec::Presence::when_set),
     jrec::field<&TokenReply::expires_in>("expires_in", jrec::Presence::when_set),
     jrec::field<&TokenReply::error>("error", jrec::Presence::when_set),
     jrec::field<&TokenReply::error_description>("error_description", jrec::Presence::when_set),
     jrec::field<&TokenReply::interval>("interval", jrec::Presence::when_set)}};

}  // namespace

std::string Grant::text() const {
    return kGrant.write(*this).dump();
}

// Text that is not JSON, is not an object or has fields of the wrong type gives nothing, which
// `access` treats as a need to sign in again. An object with neither key parses, so callers must
// still check which member is set.
std::optional<Grant> Grant::parse(std::string_view text) {
    auto node = jr::parse(text);
    if (!node || jr::Node(*node).kind() != jr::Node::Kind::object) return std::nullopt;
    auto grant = kGrant.read(*node);
    if (!grant) return std::nullopt;
    return std::move(*grant);
}

core::Result<TokenReply> TokenReply::parse(std::string_view text) {
    auto reply = jr::parse_as(text, [](const jr::Node& node) { return kTokenReply.read(node); });
    if (!reply) return core::fail(reply.error().text());
    return std::move(*reply);
}

std::chrono::seconds token_lifetime(std::optional<std::uint64_t> expires_in) {
    if (!expires_in) return std::chrono::seconds(25'200);
    // The cap comes before the hour is taken off: 100000 becomes 86400, then 82800 seconds.
    std::uint64_t seconds = std::min(*expires_in, kMaxExpiresIn);
    // The value is unsigned, so a plain subtraction would wrap around below 3600. A lifetime of
    // 28800 gives 25200 seconds; 1800 gives 0, which the next line raises to 60.
    seconds = seconds < 3600 ? 0 : seconds - 3600;
    return std::chrono::seconds(std::max<std::uint64_t>(seconds, 60));
}

// Replaces any earlier entry for the id, so an expired token is overwritten here. `held` is the
// proof of the lock, and the expiry uses the cache's own clock, the same one `access` compares
// with.
void cache_token(std::string_view id, std::string token, std::optional<std::uint64_t> expires_in,
                 TokenCache::Held& held) {
    held.entries().insert_or_assign(
        std::string(id), std::pair{std::move(token), TOKENS.now() + token_lifetime(expires_in)});
}

std::string github_url(const Module& module, std::string_view path) {
    // Trailing slashes are dropped because the paths bring their own: a host ending in "//" joined
    // with "/login/oauth/access_token" has one slash at the join.
    std::string host = module.settings.github_host;
    while (host.ends_with('/')) host.pop_back();
    return host + std::string(path);
}

core::Result<TokenReply> github_form(const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     std::stop_token stop) {
    auto answer = post_form(url, pairs, {{"accept", "application/json"}}, std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto reply = TokenReply::parse(core::as_text(answer->body));
    // Only an unreadable body is an error here. A 400 with a readable "error" key is returned as a
    // reply, for the caller to judge.
    if (!reply) {
        bool success = answer->status >= 200 && answer->status < 300;
        std::string status = std::to_string(answer->status);
        if (auto phrase = http::reason_phrase(answer->status); !phrase.empty())
            status += " " + std::string(phrase);
        // An unreadable body under 200 becomes 502, since passing on 200 would mark a failure as
        // success; a 503 stays 503.
        return core::fail_status(success ? 502 : static_cast<std::uint16_t>(answer->status),
                                 "GitHub가 응답하지 않았습니다(" + status + ").");
    }
    return std::move(*reply);
}

core::Result<std::string> access(const Module& module, std::string_view id, std::stop_token stop) {
    auto held = TOKENS.lock(stop);
    if (!held) return core::fail_canceled();
    auto& entries = held->entries();
    // The comparison is strict, so a token whose expiry equals the current time is refreshed.
    if (auto it = entries.find(std::string(id));
        it != entries.end() && TOKENS.now() < it->second.second)
        return it->second.first;

    auto secret = read_key(module, id);
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (!*secret) return core::fail_status(401, std::string(kSignInAgainText));
    auto grant = Grant::parse(**secret);
    if (!grant) return core::fail_status(401, std::string(kSignInAgainText));
    // A token that does not expire is read from the store every time.
    if (grant->access) return *grant->access;
    if (!grant->refresh) return core::fail_status(401, std::string(kSignInAgainText));
    // Checked only once a refresh is needed, so cached tokens and grants with their own access
    // token work without a client id.
    if (module.settings.github_client_id.empty())
        return core::fail_status(412, std::string(kNoClientText));

    auto reply = github_form(github_url(module, kTokenPath),
                             {{"client_id", module.settings.github_client_id},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", *grant->refresh}},
                             stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->access_token) {
        const std::string error = reply->error.value_or("");
        // These errors mean the grant or client was refused and retrying cannot help, so the user
        // is sent to sign in. Any other reply without a token is a 502 that may be tried again.
        if (error == "unauthorized" || error == "bad_refresh_token" ||
            error == "incorrect_client_credentials")
            return core::fail_status(401, std::string(kSignInAgainText));
        return core::fail_status(502, std::string(kRefreshFailedText));
    }
    cache_token(id, *reply->access_token, reply->expires_in, *held);
    if (reply->refresh_token) {
        // The token stays cached even when the rotated grant cannot be
        // stored, so the next request still has it.
        Grant rotated{*reply->refresh_token, std::nullopt};
        // The new grant holds only the refresh token, keeping to one set member. Without this
        // write the store would keep the refresh token that GitHub has just replaced.
        SORREL_TRY(put_key(module, id, rotated.text()));
    }
    return *reply->access_token;
}

}  // namespace connections::copilot
