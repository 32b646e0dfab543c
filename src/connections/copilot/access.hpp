// GitHub access tokens of Copilot connections.
//
// A copilot connection's secret in the credential store is its GitHub grant,
// {"refresh":…,"access":…} with exactly one of the two set: a refresh token
// when GitHub issued one, else an access token that does not expire. Every
// relayed request needs an access token: `access` answers the cached one
// while it is valid, else the grant's own access token, else it refreshes the
// grant at GitHub, caches the new token and stores a rotated refresh token.
//
// TOKENS is the process's cache, by connection id. `access` holds its lock
// across the credential-store read, the refresh and the write, so one
// refresh runs at a time and requests wait behind it (each wait ends when
// the waiting task is stopped).
//
// Thread: task threads (network and credential-store calls block).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connections/store.hpp"
#include "connections/tokens.hpp"

namespace connections::copilot {

struct Grant {
    std::optional<std::string> refresh;
    std::optional<std::string> access;

    // {"refresh":…,"access":…}, both keys, null when unset.
    std::string text() const;
    // Missing keys and nulls are unset; other keys are ignored. None when the
    // text is not such an object.
    static std::optional<Grant> parse(std::string_view text);
};

// A reply of GitHub's token endpoint (device-flow poll and refresh). Every
// key is optional; other keys are ignored; a repeated key is an error.
struct TokenReply {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    std::optional<std::uint64_t> interval;

    static core::Result<TokenReply> parse(std::string_view text);
};

extern TokenCache TOKENS;

inline constexpr std::string_view kSignInAgainText = "GitHub Copilot에 다시 로그인해 주세요.";
inline constexpr std::string_view kRefreshFailedText =
    "GitHub 토큰을 새로 받지 못했습니다. 잠시 뒤 다시 시도해 주세요.";
inline constexpr std::string_view kNoClientText =
    "이 빌드에는 GitHub 로그인 설정이 없어 GitHub Copilot에 로그인할 수 없습니다.";
inline constexpr std::string_view kTokenPath = "/login/oauth/access_token";

// Seconds GitHub may name for a token or a device code are taken up to one
// day, so clock arithmetic on them cannot overflow.
inline constexpr std::uint64_t kMaxExpiresIn = 86'400;

// How long a token GitHub says lives `expires_in` seconds stays cached:
// expires_in less an hour, at least a minute; 7 hours when GitHub says
// nothing.
std::chrono::seconds token_lifetime(std::optional<std::uint64_t> expires_in);

// Caches `token` for `id` under the lifetime rule. The caller holds TOKENS.
void cache_token(std::string_view id, std::string token, std::optional<std::uint64_t> expires_in,
                 TokenCache::Held& held);

// The address of `path` on the GitHub web host.
std::string github_url(const Module& module, std::string_view path);

// One form POST to a GitHub token endpoint (30 s limit). Answers the parsed
// reply whatever the HTTP status (GitHub's errors are judged by "error");
// 502 with the client's text when it cannot be sent; a body that is not a
// reply: "GitHub가 응답하지 않았습니다(<status>)." with 502 for a 2xx status,
// else the status itself.
core::Result<TokenReply> github_form(const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     std::stop_token stop);

// A GitHub access token for the copilot connection `id`. 401 "GitHub Copilot에
// 다시 로그인해 주세요." when there is no usable grant or GitHub refused the
// refresh; 502 when the refresh brought no token; 499 when `stop` came while
// waiting for the cache.
core::Result<std::string> access(const Module& module, std::string_view id, std::stop_token stop);

}  // namespace connections::copilot
