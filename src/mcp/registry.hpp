// The registry of the user's remote MCP servers: the list in "mcp.json" (in
// the application data folder; names, addresses, the enabled flag and the
// approved tools, never a secret), the rules a server's name, address and
// custom headers must satisfy, the reader of pasted MCP configuration and
// the small list operations the registry commands combine.
//
// Loading also converts, once per run, what earlier releases stored: a user
// name and password inside an address become a Basic "Authorization" header,
// and sign-ins kept per address move under "<name> <url>".
//
// Thread: any but the main thread (file and credential-store calls block).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "mcp/clients.hpp"
#include "mcp/oauth.hpp"
#include "mcp/secrets.hpp"
#include "platform/credential_store.hpp"

namespace mcp {

struct McpServer {
    std::string name;
    std::string url;
    bool enabled = true;
    // Tool name to the page's own value text, ascending by name.
    std::map<std::string, std::string> approved;

    bool operator==(const McpServer&) const = default;
};

using Servers = std::vector<McpServer>;

// One server of pasted configuration.
struct Parsed {
    std::string name;
    std::string url;  // without the query
    std::optional<std::string> query;
    Headers headers;

    bool operator==(const Parsed&) const = default;
};

// What the registry works on: the data folder that holds "mcp.json", the
// credential store that holds the secrets, and the program's two registry
// locks. The program has one; tests make their own.
struct Module {
    Module(std::filesystem::path data_dir, std::shared_ptr<platform::CredentialStore> credentials)
        : data_dir(std::move(data_dir)), credentials(std::move(credentials)) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    std::filesystem::path data_dir;
    std::shared_ptr<platform::CredentialStore> credentials;

    Secrets secrets() const { return Secrets(*credentials); }

    // Held during every whole load; `done` once the conversion of earlier
    // releases' data ran without a failure and was saved.
    struct Migrated {
        std::mutex mutex;
        bool done = false;
    } migrated;

    // Held by every command across its read, change and write of the list
    // and the secrets, so two concurrent changes both survive. Taken before
    // `migrated.mutex`, never after it.
    std::mutex changes;

    // The live client connections by server name, and their limits.
    ClientTable clients;
    Limits limits;
    // Token renewals of one sign-in run one at a time.
    RenewalLocks renewals;
};

// The list in "mcp.json" (a missing file is an empty one), converted first
// while the conversion of earlier releases' data has not succeeded yet.
core::Result<Servers> load(Module& module);
// Replaces "mcp.json" with the list, compact, as a whole.
core::Status store(Module& module, const Servers& list);
// The first server of that name, or 404 "등록하지 않은 MCP 서버입니다: {}".
core::Result<McpServer> find(Module& module, std::string_view name);

core::Error not_registered(std::string_view name);

// Adds a server, or gives the named one another address (which empties its
// approved tools); the enabled flag is never touched.
void merge(Servers& list, std::string_view name, std::string_view url);

// The rules; each answers the user's sentence when broken.
std::optional<std::string> check_name(std::string_view name);
std::optional<std::string> check_url(std::string_view url);
std::optional<std::string> check_header(std::string_view name, std::string_view value);

// The text before the first '?', and what follows it when there is one.
std::pair<std::string, std::optional<std::string>> split_query(std::string_view url);

// Pasted configuration ({"mcpServers":{...}} or the bare map of servers), in
// the order of the text; the first refusal ends the reading.
core::Result<std::vector<Parsed>> parse_servers(std::string_view text);

// The headers an edit leaves: the kept saved ones that `set` does not set in
// any letter case, then `set`, each checked by the header rule.
core::Result<Headers> edited_headers(const Headers& saved, const std::vector<std::string>& keep,
                                     const Headers& set);

// The page's and the file's form of the list.
core::Json to_json(const Servers& list);

}  // namespace mcp
