// Secrets written together with the server list: a batch of header and
// query items lands with the new "mcp.json", or every item gets its earlier
// value back. Also which sign-in items a change of the list leaves behind or
// would hand to a new server, and the answer telling the page which secrets
// a server has (names only, never a value).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "mcp/registry.hpp"

namespace mcp {

struct BatchEntry {
    std::string_view kind;             // kHeaders or kQuery
    std::string key;                   // the server's name
    std::optional<std::string> value;  // none removes the item
};

// Reads every entry's current value, writes the batch, removes the sign-ins
// the new list would otherwise inherit, writes the list, then removes the
// sign-ins it left stale. A failed write (secret or list) writes every
// entry's earlier value back and answers that write's failure; "mcp.json"
// keeps its old content.
core::Status save_with_secrets(Module& module, const Servers& old_list, const Servers& new_list,
                               const std::vector<BatchEntry>& batch);

// Keys of "oauth" items left without a server: "<name> <url>" of every old
// server whose pair is gone, and "<url>" when no server uses the address.
std::vector<std::string> stale_sign_ins(const Servers& old_list, const Servers& new_list);
// Keys an added pair would take over: "<name> <url>", then "<url>".
std::vector<std::string> inherited_sign_ins(const Servers& old_list, const Servers& new_list);

struct SavedSecrets {
    std::vector<std::string> headers;  // names, ascending
    bool query = false;

    core::Json to_json() const;
};

// Which secrets the registered server `name` has.
core::Result<SavedSecrets> saved_secrets(Module& module, std::string_view name);

}  // namespace mcp
