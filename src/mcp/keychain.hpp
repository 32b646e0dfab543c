// Where the MCP client's OAuth layer keeps a server's sign-in: the client
// identity registration gave and the tokens. `Keychain` keeps it in the
// server's "oauth" item ("oauth <name> <url>") of the credential store.
//
// Blocking calls on the caller's thread; no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "mcp/secrets.hpp"

namespace mcp {

// What a sign-in produced, stored as one compact JSON object with the
// members in this order.
struct StoredCredentials {
    std::string client_id;
    // The token endpoint's answer as the client keeps it; null before any.
    core::Json token_response;
    std::vector<std::string> granted_scopes;
    // Seconds since the Unix epoch.
    std::optional<std::uint64_t> token_received_at;
    std::optional<std::string> issuer;

    core::Json to_json() const;
    // Nothing when the value is not such a record.
    static std::optional<StoredCredentials> from_json(const core::Json& value);

    bool operator==(const StoredCredentials&) const = default;
};

// The store the MCP client's OAuth layer is handed. A store that cannot be
// read or written fails with a text that never holds a credential.
class OAuthCredentials {
  public:
    virtual ~OAuthCredentials() = default;
    virtual core::Result<std::optional<StoredCredentials>> load() = 0;
    virtual core::Status save(const StoredCredentials& record) = 0;
    virtual void clear() = 0;
    // The server refused the refresh token.
    virtual void refresh_token_rejected() = 0;
    // Whether the store serialises token refreshes itself.
    virtual bool guards_refresh() const = 0;
};

class Keychain final : public OAuthCredentials {
  public:
    // `key`: the server's name, one space, its registered address.
    Keychain(platform::CredentialStore& store, std::string key)
        : secrets_(store), key_(std::move(key)) {}

    const std::string& key() const { return key_; }

    // Missing, or text that is no record: none. A store that cannot be read:
    // the failure's message.
    core::Result<std::optional<StoredCredentials>> load() override;
    core::Status save(const StoredCredentials& record) override;
    // Removes the item and any chunks; never fails.
    void clear() override;
    // The stored sign-in stays: the next sign-in replaces it.
    void refresh_token_rejected() override {}
    bool guards_refresh() const override { return false; }

  private:
    Secrets secrets_;
    std::string key_;
};

}  // namespace mcp
