// The MCP client's OAuth layer: finding a server's authorization server,
// registering the program as a client, the authorization address with PKCE
// (S256) and a state, the code exchange, and renewing tokens for authorised
// connections. Everything it keeps about a sign-in goes through a
// credential store (`OAuthCredentials`, the Keychain in the program).
//
// Every address it learns from a server (authorization servers, endpoints)
// must be https or plain http on a loopback host; another one fails the step
// before any request goes to it. Token renewals of one server run one at a
// time, so a rotating refresh token is never spent twice.
//
// Threads: every call blocks on the network; call from a task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "mcp/client.hpp"
#include "mcp/error.hpp"
#include "mcp/keychain.hpp"

namespace mcp {

struct Module;

// What discovery found.
struct AuthMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
};

// Whether an address found in metadata may be used: https, or plain http to
// localhost, 127.0.0.1 or [::1].
bool usable_endpoint(std::string_view url);

// Whether two issuer identifiers name one authorization server: the same
// text, an origin with or without its root "/" counting as one.
bool same_issuer(std::string_view a, std::string_view b);

// The value of parameter `name` of the Bearer challenge in a WWW-Authenticate
// value, which may hold several challenges ("Basic realm=x, Bearer a=b").
std::optional<std::string> bearer_parameter(std::string_view header, std::string_view name);

// Finds the authorization metadata of the MCP server at `server_url` (without
// its query): the protected resource's metadata (where the resource's 401
// challenge says, else at its well-known addresses) names the authorization
// server, whose metadata names the endpoints and must name that server as
// its issuer; without either, the endpoints the server's own origin has by
// convention (/authorize, /token, /register).
Result<AuthMetadata> discover(std::string_view server_url, std::stop_token stop);

// One sign-in in progress: the registration and the authorization address,
// then the exchange of the code the redirect brings back.
class Authorization {
  public:
    // Registers a client for `redirect_uri` under `client_name`, asking for
    // no scope, and makes the authorization address.
    static Result<Authorization> start(const AuthMetadata& metadata, std::string server_url,
                                       std::string redirect_uri, std::string_view client_name,
                                       std::shared_ptr<OAuthCredentials> store,
                                       std::stop_token stop);

    const std::string& address() const { return address_; }

    // Reads the redirect's code, state and issuer ("iss"), checks the state
    // and the issuer, exchanges the code with the PKCE verifier and saves the
    // credentials in the store.
    Result<void> finish(std::string_view callback_url, std::stop_token stop);

  private:
    AuthMetadata metadata_;
    std::string server_url_;
    std::string redirect_uri_;
    std::string client_id_;
    std::string verifier_;
    std::string state_;
    std::string address_;
    std::shared_ptr<OAuthCredentials> store_;
};

// Whether stored credentials hold an access token.
bool has_access_token(const StoredCredentials& credentials);

// One lock per sign-in key, held while that sign-in's tokens are renewed.
class RenewalLocks {
  public:
    std::shared_ptr<std::mutex> of(const std::string& key);

  private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks_;
};

// The authoriser of a connection whose sign-in `store` holds: it sends the
// stored access token and renews it with the refresh token when the server
// refuses it.
Result<std::shared_ptr<Authorizer>> make_authorizer(Module& module, std::string server_url,
                                                    std::shared_ptr<Keychain> store,
                                                    std::stop_token stop);

}  // namespace mcp
