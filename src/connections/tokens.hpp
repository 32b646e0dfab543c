// ChatGPT access tokens. A chatgpt connection's secret is its refresh grant;
// each relayed request needs a short-lived access token made from it. Tokens
// are cached in memory per connection; one refresh runs at a time, and a
// refresh token the endpoint rotates is written back to the credential
// store.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "connections/store.hpp"
#include "core/stop.hpp"

namespace connections {

struct ChatgptGrant {
    std::string client;
    std::string refresh;

    // {"client":…,"refresh":…}, compact.
    std::string text() const;
    // Both keys required, once each, as strings; other keys ignored.
    static core::Result<ChatgptGrant> parse(std::string_view text);
};

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> scope;
    std::optional<std::string> id_token;

    static core::Result<TokenResponse> parse(std::string_view text);
};

inline constexpr std::string_view kSignInAgainText = "ChatGPT에 다시 로그인해 주세요.";

using Clock = std::chrono::steady_clock;

// The process's access tokens by connection id, behind a lock that a task
// waits for with its stop token.
class TokenCache {
  public:
    using Entries = std::map<std::string, std::pair<std::string, Clock::time_point>>;

    class Held {
      public:
        Held(TokenCache& cache, core::StopMutex::Guard held)
            : cache_(&cache), held_(std::move(held)) {}
        Entries& entries() { return cache_->entries_; }

      private:
        TokenCache* cache_;
        core::StopMutex::Guard held_;
    };

    // Waits for the lock; nothing when `stop` came first.
    std::optional<Held> lock(std::stop_token stop);

    // The clock the cache reads (tests move it).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

  private:
    core::StopMutex mutex_;
    Entries entries_;
};

extern TokenCache CHATGPT_TOKENS;

// Posts `form` to the ChatGPT token endpoint (30 s limit) and answers the
// parsed reply.
core::Result<TokenResponse> chatgpt_token(
    const Module& module, const std::vector<std::pair<std::string, std::string>>& form,
    std::stop_token stop);

// Caches the reply's access token for `id`: expires_in less 60 s (none below
// 60), 3540 s without expires_in. The caller holds the cache's lock.
void remember(std::string_view id, const TokenResponse& reply, TokenCache::Held& cache);

// An access token for the chatgpt connection `id`: the cached one while it
// is valid, else a refresh (a rotated refresh token is stored).
core::Result<std::string> chatgpt_access(const Module& module, std::string_view id,
                                         std::stop_token stop);

}  // namespace connections
