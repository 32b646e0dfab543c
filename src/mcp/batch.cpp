/*
 * Stores a new server list together with a batch of secret changes, putting the old secrets back
 * when a write or the store fails. save_with_secrets reads the old values first, writes the batch,
 * clears sign-ins under the keys of added servers, stores the list and last drops the sign-ins of
 * servers that are gone. The two key functions only compare the lists by name and URL.
 * saved_secrets tells which headers and query are stored without handing out their values.
 */
#include "mcp/batch.hpp"

#include <algorithm>

namespace mcp {

core::Status save_with_secrets(Module& module, const Servers& old_list, const Servers& new_list,
                               const std::vector<BatchEntry>& batch) {
    Secrets secrets = module.secrets();
    // The heads read here are still those stored when each entry is written:
    // the keys of a batch differ, and the callers hold the registry's lock.
    std::vector<std::optional<std::string>> earlier;
    std::vector<std::optional<ChunkHead>> heads;
    for (const BatchEntry& entry : batch) {
        auto raw = secrets.read_entry(entry.kind, entry.key);
        if (!raw) return std::unexpected(std::move(raw.error()));
        // Taken before the next call moves the raw text away. One read serves both the head for
        // put_over and the joined value for undo.
        heads.push_back(*raw ? chunk_head(**raw) : std::nullopt);
        auto value = secrets.joined(entry.kind, entry.key, std::move(*raw));
        if (!value) return std::unexpected(std::move(value.error()));
        earlier.push_back(std::move(*value));
    }

    auto undo = [&](core::Error failure) -> core::Status {
        // Covers the whole batch; entries not yet written just get their old value again. The
        // caller sees the failure that led here, not errors of the restore.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& value = earlier[i];
            (void)secrets.put_secret(
                batch[i].kind, batch[i].key,
                value ? std::optional<std::string_view>(*value) : std::nullopt);
        }
        return std::unexpected(std::move(failure));
    };

    for (std::size_t i = 0; i < batch.size(); ++i) {
        const BatchEntry& entry = batch[i];
        auto written = secrets.put_over(
            entry.kind, entry.key,
            entry.value ? std::optional<std::string_view>(*entry.value) : std::nullopt, heads[i]);
        if (!written) return undo(std::move(written.error()));
    }
    // Done before the store, so an added server cannot start out with a sign-in left under its
    // keys.
    for (const std::string& key : inherited_sign_ins(old_list, new_list))
        secrets.remove(kOauth, key);
    if (auto stored = store(module, new_list); !stored) return undo(std::move(stored.error()));
    // Done only after the store succeeded; if it fails, the old list still needs these.
    for (const std::string& key : stale_sign_ins(old_list, new_list)) secrets.remove(kOauth, key);
    return {};
}

std::vector<std::string> stale_sign_ins(const Servers& old_list, const Servers& new_list) {
    std::vector<std::string> keys;
    for (const McpServer& old : old_list) {
        bool pair_kept = std::any_of(new_list.begin(), new_list.end(), [&](const McpServer& s) {
            return s.name == old.name && s.url == old.url;
        });
        // Renaming a to b at the same URL u gives account_of(a, u) here but not u, which is still
        // in use. For that change inherited_sign_ins answers account_of(b, u) and u.
        if (!pair_kept) keys.push_back(account_of(old.name, old.url));
        bool url_kept = std::any_of(new_list.begin(), new_list.end(),
                                    [&](const McpServer& s) { return s.url == old.url; });
        if (!url_kept) keys.push_back(old.url);
    }
    return keys;
}

std::vector<std::string> inherited_sign_ins(const Servers& old_list, const Servers& new_list) {
    std::vector<std::string> keys;
    for (const McpServer& added : new_list) {
        bool known = std::any_of(old_list.begin(), old_list.end(), [&](const McpServer& s) {
            return s.name == added.name && s.url == added.url;
        });
        if (known) continue;
        keys.push_back(account_of(added.name, added.url));
        keys.push_back(added.url);
    }
    return keys;
}

core::Json SavedSecrets::to_json() const {
    return core::Json{{"headers", headers}, {"query", query}};
}

core::Result<SavedSecrets> saved_secrets(Module& module, std::string_view name) {
    SORREL_TRY(find(module, name));
    Secrets secrets = module.secrets();
    auto headers = secrets.saved_headers(name);
    if (!headers) return std::unexpected(std::move(headers.error()));
    auto query = secrets.read_secret(kQuery, name);
    if (!query) return std::unexpected(std::move(query.error()));
    SavedSecrets answer;
    for (const auto& entry : *headers) answer.headers.push_back(entry.first);
    answer.query = query->has_value();
    return answer;
}

}  // namespace mcp
