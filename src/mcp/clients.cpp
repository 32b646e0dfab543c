/*
 * Turns a server's name into a live client, connecting only when the table holds none that still
 * works. Control starts in peer, which takes the name's slot, locks it, looks the server up in the
 * registry and runs connect under a time limit. The connect step gathers address, query, headers
 * and sign-in into an Endpoint and performs the handshake. Two locks are involved: the table's
 * mutex covers the map alone, while a slot's lock covers its client and a whole connection
 * attempt, so a slow server holds up only callers of its own name.
 */
#include "mcp/clients.hpp"

#include <strings.h>

#include "core/runtime.hpp"
#include "mcp/failures.hpp"
#include "mcp/keychain.hpp"
#include "mcp/oauth.hpp"
#include "mcp/registry.hpp"

namespace mcp {

std::shared_ptr<Slot> ClientTable::slot(std::string_view name) {
    std::lock_guard guard(mutex_);
    auto it = slots_.find(name);
    if (it == slots_.end()) it = slots_.emplace(std::string(name), std::make_shared<Slot>()).first;
    // Shared ownership lets a caller finish on its slot after a drop has erased it. A connection
    // made there then stays out of the table, and the next use gets an empty slot.
    return it->second;
}

void ClientTable::drop(std::string_view name) {
    std::lock_guard guard(mutex_);
    if (auto it = slots_.find(name); it != slots_.end()) slots_.erase(it);
}

void drop_client(Module& module, std::string_view name) {
    module.clients.drop(name);
}

std::vector<http::Header> connection_headers(std::string_view saved) {
    std::vector<http::Header> out;
    auto json = core::parse_json(saved);
    if (!json || !json->is_object()) return out;
    std::map<std::string, std::string> sorted;
    for (const auto& [name, value] : json->items()) {
        // One value that is not a string discards the whole set, not just that entry.
        if (!value.is_string()) return {};
        sorted.insert_or_assign(name, value.get<std::string>());
    }
    // Names come in byte order, capitals before small letters. With "x-key": "a" and "X-Key": "b"
    // saved, X-Key is placed first and x-key then takes over its place, so only "x-key: a" is
    // sent.
    for (auto& [name, value] : sorted) {
        if (check_header(name, value)) continue;
        auto same = std::find_if(out.begin(), out.end(), [&](const http::Header& h) {
            return h.name.size() == name.size() && ::strcasecmp(h.name.c_str(), name.c_str()) == 0;
        });
        if (same != out.end())
            *same = {name, std::move(value)};
        else
            out.push_back({name, std::move(value)});
    }
    return out;
}

core::Result<std::shared_ptr<Client>> connect(Module& module, const McpServer& server,
                                              std::stop_token stop) {
    // The address rule holds at every connection, not only when the server
    // was added: a hand-edited list must not send secrets in the clear.
    if (auto bad = check_url(server.url)) return core::fail_status(400, std::move(*bad));

    Secrets secrets = module.secrets();
    auto saved_headers = secrets.read_secret(kHeaders, server.name);
    if (!saved_headers) return std::unexpected(std::move(saved_headers.error()));
    auto query = secrets.read_secret(kQuery, server.name);
    if (!query) return std::unexpected(std::move(query.error()));

    Endpoint endpoint;
    // The list holds the address without its query, since the query is kept as a secret; a saved
    // "k=1" makes the address end in "?k=1".
    endpoint.url = *query ? server.url + "?" + **query : server.url;
    if (*saved_headers) endpoint.headers = connection_headers(**saved_headers);
    endpoint.connect_timeout = module.limits.connect;
    endpoint.max_answer = module.limits.max_answer;

    // The key has the "<name> <url>" form that stale_sign_ins lists, with the query left out, so
    // changing only the query keeps the sign-in.
    auto keychain = std::make_shared<Keychain>(*module.credentials, server.name + " " + server.url);
    auto stored = keychain->load();
    if (!stored)
        return std::unexpected(
            auth_failure(Error::make(Error::Kind::oauth, std::move(stored.error().message))));
    // A stored item without an access token counts as no sign-in, and the connection is tried
    // without one.
    if (*stored && has_access_token(**stored)) {
        auto authorizer = make_authorizer(module, server.url, keychain, stop);
        if (!authorizer) return std::unexpected(auth_failure(authorizer.error()));
        // A null authorizer is not a failure of its own: the user has to sign in again, and the
        // server is not contacted.
        if (!*authorizer) return core::fail_status(401, std::string(kSignInNeeded));
        endpoint.authorizer = std::move(*authorizer);
    }

    auto client = Client::start(std::move(endpoint), stop);
    if (!client) return std::unexpected(transport_failure(client.error()));
    return std::move(*client);
}

core::Result<std::shared_ptr<Client>> peer(Module& module, std::string_view name,
                                           std::stop_token stop) {
    std::shared_ptr<Slot> slot = module.clients.slot(name);
    auto held = slot->lock.lock(stop);
    if (!held) return core::fail_canceled();

    // Checked only under the lock: callers that waited for another's attempt find its client here
    // and do not connect a second time.
    if (slot->client && slot->client->live()) return slot->client;

    auto server = find(module, name);
    if (!server) return std::unexpected(std::move(server.error()));
    auto attempt = core::run_within(stop, module.limits.connect, [&](std::stop_token limited) {
        return connect(module, *server, limited);
    });
    if (attempt.timed_out) return core::fail_status(504, std::string(kNoTimelyAnswer));
    if (!attempt.value) return std::unexpected(std::move(attempt.value.error()));
    if (slot->client) slot->client->shut_down();
    // Reached only on success, so a failed or late attempt stores nothing and the next call tries
    // again.
    slot->client = *attempt.value;
    return std::move(*attempt.value);
}

}  // namespace mcp
