// A stand-in for an OAuth 2.0 / OpenID provider on 127.0.0.1 (plain HTTP,
// cpp-httplib), and a stand-in system opener that plays the user's browser.
//
// The provider's /authorize records the request's query and redirects to its
// redirect_uri with the same state and a fresh code (or with an error, when
// scripted); /token trades a code for the scripted identity token only when
// the PKCE verifier matches the challenge the code was issued for, and only
// once per code.
//
// The browser receives the authorization address from the program, asks the
// provider for it without following redirects, then requests the redirect
// target from the program's loopback listener and keeps what it answered.
// Thread-safe.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener.hpp"

namespace fake_oauth {

using Query = std::map<std::string, std::string>;

// A server certificate and key (PEM files) to serve HTTPS with.
struct Tls {
    std::string cert_file;
    std::string key_file;
};

class FakeOAuth {
  public:
    // Plain HTTP, or HTTPS with `tls`.
    explicit FakeOAuth(std::optional<Tls> tls = std::nullopt);
    ~FakeOAuth();

    std::string authorization_endpoint() const;
    std::string token_endpoint() const;

    // The identity token /token issues.
    void set_id_token(std::string token);
    // Redirect with error=WORD (and no code) instead.
    void set_authorize_error(std::optional<std::string> word);

    std::vector<Query> authorizations() const;
    std::vector<Query> token_requests() const;

    // Refresh grants ("grant_type=refresh_token") are answered with a fresh
    // access token "at-<n>" and this expires_in (none when empty), with a
    // rotated refresh token "r-<n>" when `rotate` is set; or, when a reply
    // is scripted, with that status and body.
    void set_refresh(std::optional<std::uint64_t> expires_in, bool rotate);
    void script_refresh_reply(std::optional<std::pair<int, std::string>> reply);
    int refreshes() const;

    // OpenRouter's steps: "/auth" redirects to its callback_url with the
    // state and a code; "/api/v1/auth/keys" trades a code whose verifier
    // matches for the scripted reply (default: 200 {"key":"or-key"}).
    // ChatGPT's steps: "/authorize" also hands back `client_id` in its
    // redirect when set; a code's token reply then carries an identity token
    // with the nonce of its authorization (or "wrong"), the scope, a
    // refresh token when `refresh` and expires_in 3600.
    struct ChatgptReply {
        std::optional<std::string> redirect_client;
        bool right_nonce = true;
        std::optional<std::string> scope = "openid chatgpt.tokens.use.direct";
        bool refresh = true;
    };
    void set_chatgpt(std::optional<ChatgptReply> reply);

    std::string openrouter_authorize() const { return origin_ + "/auth"; }
    std::string openrouter_keys() const { return origin_ + "/api/v1/auth/keys"; }
    void script_key_reply(int status, std::string body);
    std::vector<std::string> key_requests() const;

  private:
    mutable std::mutex mutex_;
    std::string id_token_ = "id-token";
    std::optional<std::string> error_;
    std::vector<Query> authorizations_;
    std::vector<Query> token_requests_;
    std::optional<std::uint64_t> refresh_expires_in_ = 3600;
    bool rotate_ = false;
    std::optional<std::pair<int, std::string>> refresh_reply_;
    int refreshes_ = 0;
    std::pair<int, std::string> key_reply_{200, R"({"key":"or-key"})"};
    std::vector<std::string> key_requests_;
    std::optional<ChatgptReply> chatgpt_;
    std::map<std::string, std::string> nonces_;      // code -> nonce
    std::map<std::string, std::string> challenges_;  // code -> PKCE challenge
    int next_code_ = 1;
    std::unique_ptr<httplib::Server> server_;
    std::string origin_;
    std::thread thread_;
};

// What the browser got from the loopback listener.
struct Visit {
    std::string authorize_url;
    std::string redirect;  // the Location the provider answered
    int status = 0;        // the listener's answer; 0 when none came
    httplib::Headers headers;
    std::string body;
};

// What the user's browser does with an authorization address: asks the
// provider for it without following redirects (any certificate will do),
// then requests the redirect target from the program's loopback listener.
// With `state`, the listener gets that state in place of the provider's (a
// redirect that belongs to another sign-in).
Visit visit(const std::string& authorize_url, std::optional<std::string> state = std::nullopt);

class Browser final : public platform::Opener {
  public:
    enum class Mode {
        follow,       // go through the provider to the listener
        ignore,       // the user never finishes on the provider's page
        wrong_state,  // the listener gets a redirect with another state
    };
    ~Browser() override;

    // The mode of the next addresses, in order; after the last, `follow`.
    void plan(std::vector<Mode> modes);

    core::Status open_url(const std::string& url, std::stop_token stop) override;
    core::Status open_file(const std::filesystem::path& path, std::stop_token stop) override;

    // Waits (at most 10 s) until `count` addresses were opened; all of them.
    std::vector<std::string> wait_opened(std::size_t count);
    // Waits (at most 20 s) until `count` visits ended; all of them.
    std::vector<Visit> wait_visits(std::size_t count);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Mode> plan_;
    std::vector<std::string> opened_;
    std::vector<Visit> visits_;
    std::vector<std::thread> threads_;
};

// The query of an address as decoded pairs (the first of repeated keys).
Query query_of(const std::string& url);

}  // namespace fake_oauth
