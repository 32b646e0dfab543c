/*
 * Carries out the page's commands on the server list and its secrets, and registers them. A
 * command that changes the list holds module.changes from loading the list to its end, so two
 * changes cannot overwrite each other's result. Adding and editing send list and secrets through
 * save_with_secrets as one batch, while updating and removing store the list directly. Live
 * connections are dropped where a change affects them, and the new list is returned for the page
 * to show.
 */
#include "mcp/commands.hpp"

#include <algorithm>
#include <mutex>

#include "account/failure.hpp"
#include "mcp/batch.hpp"
#include "mcp/clients.hpp"
#include "mcp/tools.hpp"

namespace mcp {
namespace {

// No headers become no value, which makes the batch remove the saved item.
std::optional<std::string> headers_value(const Headers& headers) {
    if (headers.empty()) return std::nullopt;
    return headers_json(headers);
}

// The one place these commands' errors become the page's failure.
template <class T>
ipc::Answer answer(core::Result<T> outcome) {
    if (!outcome) return account::Failure::of(outcome.error()).answer();
    // Chosen at compile time, so a type needs only the conversion its own branch uses: the free
    // to_json for a list, the member for other results.
    if constexpr (std::is_same_v<T, Servers>)
        return ipc::Answer::ok(to_json(*outcome));
    else
        return ipc::Answer::ok(outcome->to_json());
}

}  // namespace

core::Result<Servers> mcp_servers(Module& module) {
    return load(module);
}

core::Result<Servers> mcp_add(Module& module, std::string_view json) {
    // Parsed before the lock is taken, so unusable text is refused without waiting for another
    // change.
    auto parsed = parse_servers(json);
    if (!parsed) return std::unexpected(parsed.error());

    std::lock_guard lock(module.changes);
    auto old_list = load(module);
    if (!old_list) return std::unexpected(std::move(old_list.error()));
    // Changed as a copy because save_with_secrets compares the old list with the new one to find
    // the sign-ins to remove.
    Servers new_list = *old_list;
    std::vector<BatchEntry> batch;
    for (const Parsed& server : *parsed) {
        merge(new_list, server.name, server.url);
        // Both entries are written even when the server brings no secrets: adding a known name
        // again without headers or query removes its earlier ones. Two servers give four entries.
        batch.push_back({kHeaders, server.name, headers_value(server.headers)});
        batch.push_back({kQuery, server.name, server.query});
    }
    SORREL_TRY(save_with_secrets(module, *old_list, new_list, batch));
    // Comes after the save: a use in between may have connected with the old values, and dropping
    // now discards that connection too. A failed save returns earlier and leaves the live
    // connections alone.
    for (const Parsed& server : *parsed) drop_client(module, server.name);
    return new_list;
}

// Changes the address and secrets of one registered server. The caller names the saved headers to
// keep and passes values only for those it sets, so saved values need not be sent back to it.
core::Result<Servers> mcp_edit(Module& module, std::string_view name, std::string_view url,
                               const std::vector<std::string>& keep_headers,
                               const Headers& set_headers, bool keep_query) {
    if (auto bad = check_url(url)) return core::fail_status(400, std::move(*bad));

    std::lock_guard lock(module.changes);
    auto old_list = load(module);
    if (!old_list) return std::unexpected(std::move(old_list.error()));
    bool known = std::any_of(old_list->begin(), old_list->end(),
                             [&](const McpServer& s) { return s.name == name; });
    // Needed because merge also takes new names, as mcp_add relies on; without this check an edit
    // of an unknown name would add a server.
    if (!known) return std::unexpected(not_registered(name));

    auto [endpoint, query] = split_query(url);
    Secrets secrets = module.secrets();
    auto saved = secrets.saved_headers(name);
    if (!saved) return std::unexpected(std::move(saved.error()));
    auto headers = edited_headers(*saved, keep_headers, set_headers);
    if (!headers) return std::unexpected(headers.error());
    // A query in the new address wins, whatever keep_query says. Without one, keep_query decides:
    // true reads the saved query back, false leaves none and the batch removes it.
    if (!query && keep_query) {
        auto kept = secrets.read_secret(kQuery, name);
        if (!kept) return std::unexpected(std::move(kept.error()));
        // The kept query has to be in the batch again, since an entry without a value would delete
        // it.
        query = std::move(*kept);
    }

    Servers new_list = *old_list;
    merge(new_list, name, endpoint);
    std::vector<BatchEntry> batch{{kHeaders, std::string(name), headers_value(*headers)},
                                  {kQuery, std::string(name), std::move(query)}};
    SORREL_TRY(save_with_secrets(module, *old_list, new_list, batch));
    drop_client(module, name);
    return new_list;
}

core::Result<Servers> mcp_update(Module& module, std::string_view name, bool enabled,
                                 std::map<std::string, std::string> approved) {
    std::lock_guard lock(module.changes);
    auto list = load(module);
    if (!list) return std::unexpected(std::move(list.error()));
    auto server = std::find_if(list->begin(), list->end(),
                               [&](const McpServer& s) { return s.name == name; });
    if (server == list->end()) return std::unexpected(not_registered(name));
    server->enabled = enabled;
    // Replaces the whole map and does not merge, so the caller must pass every approval that is to
    // remain.
    server->approved = std::move(approved);
    // Switching on or changing approvals leaves the connection as it is, since neither is part of
    // what connect uses.
    if (!enabled) drop_client(module, name);
    SORREL_TRY(store(module, *list));
    return std::move(*list);
}

// Removes the server, then its secrets. A name that is not in the list is no error: the list is
// stored with the same servers and returned.
core::Result<Servers> mcp_remove(Module& module, std::string_view name) {
    std::lock_guard lock(module.changes);
    auto old_list = load(module);
    if (!old_list) return std::unexpected(std::move(old_list.error()));
    Servers new_list;
    for (const McpServer& server : *old_list)
        if (server.name != name) new_list.push_back(server);
    // The list goes first: if storing it fails, the command ends here and the server still has its
    // secrets.
    SORREL_TRY(store(module, new_list));
    Secrets secrets = module.secrets();
    secrets.remove(kHeaders, name);
    secrets.remove(kQuery, name);
    // With two servers on one address, removing one deletes its "<name> <url>" sign-in but keeps
    // the "<url>" item for the other.
    for (const std::string& key : stale_sign_ins(*old_list, new_list)) secrets.remove(kOauth, key);
    drop_client(module, name);
    return new_list;
}

void register_commands(ipc::Registry& registry, Module& module) {
    using ipc::Runs;
    // The handlers copy this pointer, not the module, so the module must outlive the registry's
    // use of them.
    Module* m = &module;
    registry.add0("mcp_servers", Runs::task,
                  [m] { return account::guarded([&] { return answer(mcp_servers(*m)); }); });
    registry.add<std::string>("mcp_add", Runs::task, {"json"}, [m](std::string json) {
        return account::guarded([&] { return answer(mcp_add(*m, json)); });
    });
    // The names in braces stand in the order of the handler's parameters. Handlers take their
    // strings by value, so the views passed on to the commands stay valid for the whole call.
    registry.add<std::string, std::string, std::vector<std::string>, Headers, bool>(
        "mcp_edit", Runs::task, {"name", "url", "keepHeaders", "setHeaders", "keepQuery"},
        [m](std::string name, std::string url, std::vector<std::string> keep, Headers set,
            bool keep_query) {
            return account::guarded(
                [&] { return answer(mcp_edit(*m, name, url, keep, set, keep_query)); });
        });
    registry.add<std::string, bool, std::map<std::string, std::string>>(
        "mcp_update", Runs::task, {"name", "enabled", "approved"},
        [m](std::string name, bool enabled, std::map<std::string, std::string> approved) {
            return account::guarded(
                [&] { return answer(mcp_update(*m, name, enabled, std::move(approved))); });
        });
    registry.add<std::string>("mcp_remove", Runs::task, {"name"}, [m](std::string name) {
        return account::guarded([&] { return answer(mcp_remove(*m, name)); });
    });
    registry.add<std::string>("mcp_secrets", Runs::task, {"name"}, [m](std::string name) {
        return account::guarded([&] { return answer(saved_secrets(*m, name)); });
    });
    register_tool_commands(registry, module);
}

}  // namespace mcp
