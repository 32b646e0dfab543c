/*
 * Converts a sign-in record to and from JSON text and moves it through the credential store under
 * one key. A failing store is reported as an error, while a missing or unreadable record comes
 * back as none, so the caller can treat it as not signed in.
 */
#include "mcp/keychain.hpp"

namespace mcp {

core::Json StoredCredentials::to_json() const {
    core::Json out = core::Json::object();
    out["client_id"] = client_id;
    out["token_response"] = token_response;
    out["granted_scopes"] = granted_scopes;
    // An absent value is written as null, which from_json reads back as absent.
    out["token_received_at"] = token_received_at ? core::Json(*token_received_at) : core::Json();
    out["issuer"] = issuer ? core::Json(*issuer) : core::Json();
    return out;
}

std::optional<StoredCredentials> StoredCredentials::from_json(const core::Json& value) {
    if (!value.is_object()) return std::nullopt;
    StoredCredentials out;
    auto id = value.find("client_id");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    out.client_id = id->get<std::string>();
    if (auto tokens = value.find("token_response"); tokens != value.end()) {
        // A member of the wrong type rejects the whole record instead of being dropped, so a
        // caller does not get half a sign-in. A missing member leaves the default, here null.
        if (!tokens->is_null() && !tokens->is_object()) return std::nullopt;
        out.token_response = *tokens;
    }
    if (auto scopes = value.find("granted_scopes"); scopes != value.end() && !scopes->is_null()) {
        if (!scopes->is_array()) return std::nullopt;
        for (const core::Json& scope : *scopes) {
            if (!scope.is_string()) return std::nullopt;
            out.granted_scopes.push_back(scope.get<std::string>());
        }
    }
    if (auto at = value.find("token_received_at"); at != value.end() && !at->is_null()) {
        // Negative and fractional numbers are refused too, as the field is unsigned.
        if (!at->is_number_unsigned()) return std::nullopt;
        out.token_received_at = at->get<std::uint64_t>();
    }
    if (auto issuer = value.find("issuer"); issuer != value.end() && !issuer->is_null()) {
        if (!issuer->is_string()) return std::nullopt;
        out.issuer = issuer->get<std::string>();
    }
    return out;
}

core::Result<std::optional<StoredCredentials>> Keychain::load() {
    auto text = secrets_.read_secret(kOauth, key_);
    if (!text) return core::fail(std::move(text.error().message));
    if (!*text) return std::nullopt;
    auto json = core::parse_json(**text);
    if (!json) return std::nullopt;
    return StoredCredentials::from_json(*json);
}

core::Status Keychain::save(const StoredCredentials& record) {
    std::string text = core::dump_json(record.to_json());
    if (auto written = secrets_.put_secret(kOauth, key_, text); !written)
        return core::fail(std::move(written.error().message));
    return {};
}

void Keychain::clear() {
    // The chunk record is asked for before the entry is deleted, because delete_chunks needs it
    // afterwards. Without one, just the entry is deleted.
    auto head = secrets_.stored_chunks(kOauth, key_);
    secrets_.delete_entry(kOauth, key_);
    if (head) secrets_.delete_chunks(kOauth, key_, *head);
}

}  // namespace mcp
