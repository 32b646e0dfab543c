/*
 * Signs in to an MCP server with OAuth and keeps its access token usable. discover finds the
 * authorization server and its endpoints, Authorization::start registers a client and builds the
 * address to open, and finish trades the code in the redirect for tokens and saves them. From then
 * on make_authorizer reads the saved record and hands out an Authorizer, which renews a refused
 * token through the same discovery and token request. The store is the link between the two
 * halves: finish returns no token, so a connection sees a sign-in by loading it. Renewals of one
 * record take turns on a mutex that RenewalLocks shares by key.
 */
#include "mcp/oauth.hpp"

#include <array>
#include <chrono>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text_case.hpp"
#include "core/url.hpp"
#include "http/client.hpp"
#include "mcp/registry.hpp"

namespace mcp {
namespace {

using Kind = Error::Kind;

// 1,048,576 bytes. The limit goes into options_for_oauth, so it bounds token and registration
// answers as well as metadata.
constexpr std::uint64_t kMaxMetadata = 1 << 20;

std::unexpected<Error> oauth_error(std::string message) {
    return std::unexpected(Error::make(Kind::oauth, std::move(message)));
}

// Used for both the PKCE verifier and the state. Each call draws 32 fresh bytes, 256 bits, and the
// URL-safe alphabet lets the text travel in a query.
std::string random_text() {
    std::array<std::uint8_t, 32> bytes{};
    core::random_bytes(bytes);
    return core::base64url_encode(bytes);
}

http::Options options_for_oauth() {
    http::Options options;
    options.connect_timeout = std::chrono::seconds(20);
    // usable_endpoint checks the address that is asked for, not where a redirect would lead. A 3xx
    // answer therefore comes back as a plain status, which fetch_metadata reads as nothing there
    // and token_request as a refusal.
    options.follow_redirects = false;
    options.allow_loopback_http = true;
    options.max_body = kMaxMetadata;
    return options;
}

struct JsonAnswer {
    long status = 0;
    std::optional<core::Json> json;  // when the body is a JSON object
};

std::unexpected<Error> transfer_failed(const std::string& url, const http::Failure& failure) {
    // Cancellation keeps its own kind. As an oauth error it would be shown to the user as a
    // sign-in that is needed.
    if (failure.kind == http::Failure::Kind::cancelled)
        return std::unexpected(Error::make(Kind::cancelled, "the request was cancelled"));
    return oauth_error("could not reach " + url + ": " + failure.message);
}

// Checks the address before anything is sent, then reports whatever status came back. An HTTP
// refusal is not an error here: each caller decides what its status means. A body that is no JSON
// object leaves `json` empty, whatever the status.
Result<JsonAnswer> exchange_json(http::Request request, std::stop_token stop) {
    if (!usable_endpoint(request.url))
        return oauth_error("the address " + request.url + " is neither https nor loopback");
    request.headers.push_back({"Accept", "application/json"});
    auto answer = http::perform(request, options_for_oauth(), stop);
    if (!answer) return transfer_failed(request.url, answer.error());
    JsonAnswer out{answer->status, std::nullopt};
    if (auto json = core::parse_json(core::as_text(answer->body)); json && json->is_object())
        out.json = std::move(*json);
    return out;
}

// A JSON object at `url`, or none when the server has nothing there.
Result<std::optional<core::Json>> fetch_metadata(const std::string& url, std::stop_token stop) {
    auto answer = exchange_json(http::Request{"GET", url, {}, {}}, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // None lets discover go on to its next address, whereas the failed transfer above ends the
    // whole discovery. A 200 answer with an HTML page counts as none as well.
    if (answer->status != 200 || !answer->json) return std::nullopt;
    return std::move(answer->json);
}

// A member that is missing and one that is not a string look the same to the caller, so a numeric
// "access_token" is treated as no token.
std::optional<std::string> text_member(const core::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string origin_of(const core::Url& url) {
    std::string out = url.scheme + "://" + url.host.value_or("");
    if (url.port) out += ":" + std::to_string(*url.port);
    return out;
}

// The path without a trailing '/', "" for the root.
std::string path_of(const core::Url& url) {
    // "/mcp/" becomes "/mcp", so that appending it to a well-known address gives no trailing
    // slash.
    std::string path = url.pathname();
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Where the resource itself says its metadata is: the resource_metadata of
// the Bearer challenge it answers a message without a token with. The
// message is a ping, which no server acts on; only the answer's head is read.
Result<std::optional<std::string>> challenged_metadata(const std::string& server_url,
                                                       std::stop_token stop) {
    // This request does not go through exchange_json, so it repeats the address check itself.
    if (!usable_endpoint(server_url))
        return oauth_error("the address " + server_url + " is neither https nor loopback");
    const std::string body = R"({"jsonrpc":"2.0","id":0,"method":"ping"})";
    http::Request request{
        "POST",
        server_url,
        {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}},
        core::as_bytes(body)};
    std::optional<http::Response> head;
    http::Options options = options_for_oauth();
    // Returning false stops the transfer once the head is in, so an event stream that stays open
    // cannot hold up discovery. The copy in `head` outlives the callback.
    options.on_head = [&](const http::Response& answer) {
        head = answer;
        return false;
    };
    auto answer = http::perform(request, options, stop);
    // Whether a head arrived decides here, not the result of perform, since stopping the transfer
    // on purpose can make that result a failure. With no head the request really failed.
    if (!head) return transfer_failed(server_url, answer.error());
    if (head->status != 401) return std::nullopt;
    // A server may send several of these headers, for instance one per scheme. The first one whose
    // Bearer challenge carries the parameter wins.
    for (const http::Header& h : head->headers)
        if (core::equal_ignoring_ascii_case(h.name, "www-authenticate"))
            if (auto url = bearer_parameter(h.value, "resource_metadata")) return url;
    return std::nullopt;
}

Result<AuthMetadata> read_metadata(const core::Json& json, std::string_view issuer) {
    AuthMetadata out;
    // Metadata speaks only for the issuer it was asked for: a server that
    // hands out another one's could take the tokens meant for that one.
    auto named = text_member(json, "issuer");
    if (!named || !same_issuer(*named, issuer))
        return oauth_error("the authorization server's metadata names another issuer than " +
                           std::string(issuer));
    // Keeps the spelling the metadata uses, which may differ from the one asked for by a root
    // slash. finish compares the redirect's "iss" with this text.
    out.issuer = std::move(*named);
    auto authorize = text_member(json, "authorization_endpoint");
    auto token = text_member(json, "token_endpoint");
    if (!authorize || !token)
        return oauth_error("the authorization server's metadata lacks its endpoints");
    out.authorization_endpoint = *authorize;
    out.token_endpoint = *token;
    out.registration_endpoint = text_member(json, "registration_endpoint");
    // The null pointer stands for a missing registration endpoint and is skipped, as registration
    // is optional here and start refuses later if it needs it. The endpoints come from the
    // server's own JSON, so they get the same test as an address asked for directly.
    for (const std::string* endpoint :
         {&out.authorization_endpoint, &out.token_endpoint,
          out.registration_endpoint ? &*out.registration_endpoint : nullptr})
        if (endpoint && !usable_endpoint(*endpoint))
            return oauth_error("the endpoint " + *endpoint + " is neither https nor loopback");
    return out;
}

// The token endpoint's answer to a form; errors carry its own words.
Result<core::Json> token_request(const std::string& endpoint, const std::string& body,
                                 std::stop_token stop) {
    http::Request request{"POST",
                          endpoint,
                          {{"Content-Type", "application/x-www-form-urlencoded"}},
                          core::as_bytes(body)};
    auto answer = exchange_json(std::move(request), stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status < 200 || answer->status >= 300) {
        std::string text =
            "the token endpoint refused (HTTP " + std::to_string(answer->status) + ")";
        // Just the short "error" word is added, such as invalid_grant. The rest of the answer
        // stays out of the message.
        if (answer->json)
            if (auto word = text_member(*answer->json, "error")) text += ": " + *word;
        return oauth_error(std::move(text));
    }
    if (!answer->json || !text_member(*answer->json, "access_token"))
        return oauth_error("the token endpoint answered without an access token");
    return std::move(*answer->json);
}

// Splits at spaces and skips empty pieces. For "read  write" the first space is at 4 and gives
// "read", the second at 5 equals `at` and gives nothing, and the rest from 6 gives "write". An
// answer without "scope" gives an empty list.
std::vector<std::string> scopes_of(const core::Json& tokens) {
    std::vector<std::string> out;
    std::string scope = text_member(tokens, "scope").value_or("");
    std::size_t at = 0;
    while (at < scope.size()) {
        auto end = scope.find(' ', at);
        if (end == std::string::npos) end = scope.size();
        if (end > at) out.push_back(scope.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Returns an empty string when the record holds no token; has_access_token rests on that.
std::string access_token_of(const StoredCredentials& credentials) {
    return text_member(credentials.token_response, "access_token").value_or("");
}

// Serves one connection from a copy of the stored record. `mutex_` guards that copy and is held
// briefly; `renewal_` is shared with other authorizers of the same record and is held across the
// network requests of a renewal. The order is `renewal_` first, then `mutex_` inside remember, and
// taking them the other way round could deadlock.
class StoredAuthorizer final : public Authorizer {
  public:
    StoredAuthorizer(std::string server_url, std::shared_ptr<Keychain> store,
                     std::shared_ptr<std::mutex> renewal, StoredCredentials current)
        : server_url_(std::move(server_url)),
          store_(std::move(store)),
          renewal_(std::move(renewal)),
          current_(std::move(current)) {}

    // Takes `mutex_` alone, so it does not wait for a renewal in progress and may return the token
    // that is being replaced. The caller then sees it refused and calls renewed.
    Result<std::string> access_token(std::stop_token) override {
        std::lock_guard guard(mutex_);
        return access_token_of(current_);
    }

    // `refused` is the token the server turned down, and comparing it with the stored one tells
    // whether a renewal is still needed. The store is read again under the lock, because
    // `current_` may be older than what another connection saved.
    Result<std::string> renewed(const std::string& refused, std::stop_token stop) override {
        std::lock_guard one_at_a_time(*renewal_);
        // Another connection may have renewed while this one waited.
        auto stored = store_->load();
        if (!stored) return oauth_error(stored.error().message);
        if (!*stored || !has_access_token(**stored)) return oauth_error("the sign-in is gone");
        // Two connections are refused with token A. The first renews and saves B; the second,
        // having waited, loads B, sees that it is not A and returns it without a request. A second
        // renewal could fail where the server accepts a refresh token once.
        if (access_token_of(**stored) != refused) return remember(std::move(**stored));

        StoredCredentials record = std::move(**stored);
        auto refresh = text_member(record.token_response, "refresh_token");
        if (!refresh) return oauth_error("the access token was refused and cannot be renewed");
        // The record keeps the issuer but not its token endpoint, so the endpoint is looked up
        // anew for each renewal.
        auto metadata = discover(server_url_, stop);
        if (!metadata) return std::unexpected(std::move(metadata.error()));
        // The refresh token and client id go only to the authorization
        // server that issued them; a resource that now names another one
        // gets a new sign-in, not these.
        if (!record.issuer || !same_issuer(metadata->issuer, *record.issuer))
            return oauth_error(
                "the server now names another authorization server than the one "
                "signed in with");
        auto tokens = token_request(metadata->token_endpoint,
                                    core::encode_pairs({{"grant_type", "refresh_token"},
                                                        {"refresh_token", *refresh},
                                                        {"client_id", record.client_id},
                                                        {"resource", server_url_}}),
                                    stop);
        if (!tokens) {
            store_->refresh_token_rejected();
            return std::unexpected(std::move(tokens.error()));
        }
        // A server that keeps the refresh token need not send it again.
        if (!tokens->contains("refresh_token")) (*tokens)["refresh_token"] = *refresh;
        // The scopes are read before the next line moves the answer into the record; swapping the
        // two would read a moved-from value.
        record.granted_scopes = scopes_of(*tokens);
        record.token_response = std::move(*tokens);
        record.token_received_at = now_seconds();
        // Saved before it is remembered, so this connection does not go on with a token that other
        // connections cannot load. If saving fails, `current_` keeps the old record.
        if (auto saved = store_->save(record); !saved) return oauth_error(saved.error().message);
        return remember(std::move(record));
    }

  private:
    std::string remember(StoredCredentials record) {
        std::lock_guard guard(mutex_);
        current_ = std::move(record);
        return access_token_of(current_);
    }

    std::string server_url_;
    std::shared_ptr<Keychain> store_;
    std::shared_ptr<std::mutex> renewal_;
    std::mutex mutex_;
    StoredCredentials current_;
};

}  // namespace

bool usable_endpoint(std::string_view url) {
    auto parsed = core::parse_url(url);
    if (!parsed) return false;
    if (parsed->scheme == "https") return true;
    return parsed->scheme == "http" && parsed->host &&
           (*parsed->host == "localhost" || *parsed->host == "127.0.0.1" ||
            *parsed->host == "[::1]");
}

bool same_issuer(std::string_view a, std::string_view b) {
    // An origin's root "/" adds nothing: both spellings give the same
    // metadata address.
    auto bare = [](std::string_view issuer) {
        // The slash is dropped when the first '/' after "://" is also the last character, which
        // means the path is just the root. An issuer ending in "/a/" keeps its slash and stays
        // different from one ending in "/a". The rest is compared byte for byte.
        auto scheme = issuer.find("://");
        if (scheme != std::string_view::npos && issuer.ends_with('/') &&
            issuer.find('/', scheme + 3) == issuer.size() - 1)
            issuer.remove_suffix(1);
        return issuer;
    };
    return bare(a) == bare(b);
}

// Walks a challenge header that may list several schemes, each followed by its parameters, and
// answers the named parameter of a Bearer challenge. A word without '=' starts a new scheme and
// sets `in_bearer`; a word with '=' is a parameter of the current one. In `Basic realm="x", Bearer
// realm="a, b", m=u` the search for "m" passes over both realms and answers "u".
std::optional<std::string> bearer_parameter(std::string_view header, std::string_view name) {
    std::size_t at = 0;
    bool in_bearer = false;
    auto skip = [&](auto&& what) {
        while (at < header.size() && what(header[at])) ++at;
    };
    while (at < header.size()) {
        skip([](char c) { return is_space(c) || c == ','; });
        const std::size_t start = at;
        skip([](char c) { return !is_space(c) && c != ',' && c != '='; });
        std::string_view word = header.substr(start, at - start);
        skip(is_space);
        // One '=' marks a parameter, while two in a row are the padding of a token such as
        // `abc==`. Spaces before the '=' have been skipped already, so `name = value` is read as
        // well.
        const bool parameter = at < header.size() && header[at] == '=' &&
                               (at + 1 == header.size() || header[at + 1] != '=');
        if (!parameter) {
            if (at < header.size() && header[at] == '=') {  // a token68 and its padding
                skip([](char c) { return c == '='; });
                continue;
            }
            // The word is empty when separators ran to the end of the header, and then there is no
            // scheme to switch to.
            if (!word.empty()) in_bearer = core::equal_ignoring_ascii_case(word, "bearer");
            continue;
        }
        ++at;
        skip(is_space);
        std::string value;
        // A quoted value is read to its closing quote, so commas and spaces inside it do not split
        // it. A backslash takes the next character as it is: `"a\"b"` gives `a"b`.
        if (at < header.size() && header[at] == '"') {
            for (++at; at < header.size() && header[at] != '"'; ++at) {
                if (header[at] == '\\' && at + 1 < header.size()) ++at;
                value += header[at];
            }
            // Steps over the closing quote. If the quote was never closed, `at` ends one past the
            // header's size, which the `<` tests of the loops allow for.
            ++at;
        } else {
            const std::size_t from = at;
            skip([](char c) { return !is_space(c) && c != ','; });
            value = header.substr(from, at - from);
        }
        if (in_bearer && core::equal_ignoring_ascii_case(word, name)) return value;
    }
    return std::nullopt;
}

// Works in two stages: from the server to the issuer that guards it, then from the issuer to its
// endpoints. Nothing is cached, so each call sends the requests again. A transfer that fails ends
// the discovery with its error, and an address with nothing there leads on to the next.
Result<AuthMetadata> discover(std::string_view server_url, std::stop_token stop) {
    auto server = core::parse_url(server_url);
    if (!server || !server->host) return oauth_error("the server's address cannot be read");
    const std::string origin = origin_of(*server);
    const std::string path = path_of(*server);

    // The protected resource's metadata names its authorization server. The
    // resource's challenge says where that metadata is; the well-known
    // addresses are for resources that do not say.
    auto challenged = challenged_metadata(std::string(server_url), stop);
    if (!challenged) return std::unexpected(std::move(challenged.error()));
    std::vector<std::string> resource_candidates;
    if (*challenged) resource_candidates.push_back(std::move(**challenged));
    resource_candidates.push_back(origin + "/.well-known/oauth-protected-resource" + path);
    resource_candidates.push_back(origin + "/.well-known/oauth-protected-resource");
    // The server's own origin is the issuer unless the resource's metadata names another.
    std::string issuer = origin;
    for (const std::string& candidate : resource_candidates) {
        auto found = fetch_metadata(candidate, stop);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) continue;
        auto servers = (*found)->find("authorization_servers");
        if (servers != (*found)->end() && servers->is_array() && !servers->empty() &&
            servers->front().is_string())
            issuer = servers->front().get<std::string>();
        // The first metadata found ends the search even when it names no authorization server; the
        // issuer then stays the origin.
        break;
    }
    if (!usable_endpoint(issuer))
        return oauth_error("the authorization server " + issuer + " is neither https nor loopback");

    auto as = core::parse_url(issuer);
    if (!as || !as->host) return oauth_error("the authorization server's address cannot be read");
    const std::string as_origin = origin_of(*as);
    const std::string as_path = path_of(*as);
    std::vector<std::string> candidates;
    // For an issuer with the path "/t", the first two addresses put the well-known part between
    // host and path, and the third puts it after the path. Without a path the last two would be
    // the same, so two addresses are enough.
    if (as_path.empty()) {
        candidates = {as_origin + "/.well-known/oauth-authorization-server",
                      as_origin + "/.well-known/openid-configuration"};
    } else {
        candidates = {as_origin + "/.well-known/oauth-authorization-server" + as_path,
                      as_origin + "/.well-known/openid-configuration" + as_path,
                      as_origin + as_path + "/.well-known/openid-configuration"};
    }
    for (const std::string& candidate : candidates) {
        auto found = fetch_metadata(candidate, stop);
        if (!found) return std::unexpected(std::move(found.error()));
        // The first JSON object decides. If read_metadata rejects it, for instance because it
        // names another issuer, that is the result and no further address is tried.
        if (*found) return read_metadata(**found, issuer);
    }
    // Servers from before metadata discovery keep their endpoints at fixed
    // paths of their own origin.
    AuthMetadata legacy{as_origin, as_origin + "/authorize", as_origin + "/token",
                        as_origin + "/register"};
    // Reached when each candidate answered with something other than a JSON object at status 200.
    // The issuer here is the bare origin, without the path of the issuer asked for.
    return legacy;
}

// Registers a new client on each call, then prepares the address the user must open. Nothing is
// written to the store yet; the verifier, state and client id live in the returned object, so
// finish must be called on that same object.
Result<Authorization> Authorization::start(const AuthMetadata& metadata, std::string server_url,
                                           std::string redirect_uri, std::string_view client_name,
                                           std::shared_ptr<OAuthCredentials> store,
                                           std::stop_token stop) {
    if (!metadata.registration_endpoint)
        return oauth_error("the authorization server offers no client registration");
    // "none" registers a client without a secret. What ties the later code exchange to this
    // sign-in is the PKCE verifier.
    core::Json registration = {{"client_name", client_name},
                               {"redirect_uris", core::Json::array({redirect_uri})},
                               {"grant_types", {"authorization_code", "refresh_token"}},
                               {"response_types", {"code"}},
                               {"token_endpoint_auth_method", "none"}};
    std::string body = core::dump_json(registration);
    auto answer = exchange_json(http::Request{"POST",
                                              *metadata.registration_endpoint,
                                              {{"Content-Type", "application/json"}},
                                              core::as_bytes(body)},
                                stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status < 200 || answer->status >= 300)
        return oauth_error("client registration was refused (HTTP " +
                           std::to_string(answer->status) + ")");
    auto client_id = answer->json ? text_member(*answer->json, "client_id") : std::nullopt;
    if (!client_id) return oauth_error("client registration gave no client id");

    Authorization out;
    out.metadata_ = metadata;
    out.server_url_ = std::move(server_url);
    out.redirect_uri_ = std::move(redirect_uri);
    out.client_id_ = std::move(*client_id);
    out.verifier_ = random_text();
    out.state_ = random_text();
    out.store_ = std::move(store);
    // The address carries the SHA-256 of the verifier, not the verifier itself. Someone who sees
    // the address or the redirect still lacks the value that finish sends to the token endpoint.
    std::string challenge = core::base64url_encode(core::sha256(core::as_bytes(out.verifier_)));
    out.address_ = metadata.authorization_endpoint;
    // An authorization endpoint may already have a query, and its own parameters are kept:
    // `/auth?x=1` is continued with '&', `/auth` with '?'.
    out.address_ += out.address_.find('?') == std::string::npos ? '?' : '&';
    // Reads the values from `out`, as the parameters they came from have been moved away by now.
    out.address_ += core::encode_pairs({{"response_type", "code"},
                                        {"client_id", out.client_id_},
                                        {"redirect_uri", out.redirect_uri_},
                                        {"code_challenge", challenge},
                                        {"code_challenge_method", "S256"},
                                        {"state", out.state_},
                                        {"resource", out.server_url_}});
    return out;
}

// Checks the redirect before the code is sent anywhere, then saves the tokens as a record. The
// issuer is stored with them because renewed refuses to use a refresh token without it.
Result<void> Authorization::finish(std::string_view callback_url, std::stop_token stop) {
    auto callback = core::parse_url(callback_url);
    if (!callback) return oauth_error("the redirect address cannot be read");
    std::optional<std::string> code, state, issuer;
    // The first value of a repeated parameter counts, and later ones are ignored.
    for (auto& [key, value] : core::form_pairs(callback->query.value_or(""))) {
        if (key == "code" && !code) code = value;
        if (key == "state" && !state) state = value;
        if (key == "iss" && !issuer) issuer = value;
    }
    if (!code) return oauth_error("the redirect carries no code");
    // A redirect without a state fails here too, since an empty optional is unequal to `state_`.
    if (state != state_) return oauth_error("the redirect's state does not match");
    // Not every authorization server sends "iss", so its absence is accepted. When present it must
    // equal the metadata's spelling exactly, without the tolerance of same_issuer.
    if (issuer && *issuer != metadata_.issuer)
        return oauth_error("the redirect names another issuer");

    // The redirect address and client id repeat what start put into the opened address, and the
    // verifier matches the challenge sent there.
    auto tokens = token_request(metadata_.token_endpoint,
                                core::encode_pairs({{"grant_type", "authorization_code"},
                                                    {"code", *code},
                                                    {"redirect_uri", redirect_uri_},
                                                    {"client_id", client_id_},
                                                    {"code_verifier", verifier_},
                                                    {"resource", server_url_}}),
                                stop);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    StoredCredentials record;
    record.client_id = client_id_;
    record.granted_scopes = scopes_of(*tokens);
    record.token_response = std::move(*tokens);
    record.token_received_at = now_seconds();
    record.issuer = metadata_.issuer;
    if (auto saved = store_->save(record); !saved) return oauth_error(saved.error().message);
    return {};
}

bool has_access_token(const StoredCredentials& credentials) {
    return !access_token_of(credentials).empty();
}

// Callers with the same key get the same mutex for as long as one of them holds it. The map keeps
// a weak pointer, so the mutex goes away with its last holder and the next call makes a new one.
// `mutex_` guards the map and is released on return, before the caller locks the result.
std::shared_ptr<std::mutex> RenewalLocks::of(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto& weak = locks_[key];
    auto lock = weak.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        weak = lock;
    }
    return lock;
}

Result<std::shared_ptr<Authorizer>> make_authorizer(Module& module, std::string server_url,
                                                    std::shared_ptr<Keychain> store,
                                                    std::stop_token) {
    auto stored = store->load();
    if (!stored) return oauth_error(stored.error().message);
    // Not being signed in is a success with an empty pointer, not an error, so the caller must
    // test the pointer before using it.
    if (!*stored || !has_access_token(**stored)) return std::shared_ptr<Authorizer>();
    // The key is read before `store` is moved in the next statement. Connections with the same
    // name and address get the same key and so take turns renewing.
    auto renewal = module.renewals.of(store->key());
    return std::make_shared<StoredAuthorizer>(std::move(server_url), std::move(store),
                                              std::move(renewal), std::move(**stored));
}

}  // namespace mcp
