// The page's MCP registry commands: `mcp_servers`, `mcp_add`, `mcp_edit`,
// `mcp_update`, `mcp_remove` and `mcp_secrets`. Each change reads the whole
// list, changes a copy and writes it back (with the server's secrets where
// those change) while holding the module's change lock, then forgets the
// live clients of the servers it changed and answers the whole list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ipc/dispatcher.hpp"
#include "mcp/registry.hpp"

namespace mcp {

core::Result<Servers> mcp_servers(Module& module);
core::Result<Servers> mcp_add(Module& module, std::string_view json);
core::Result<Servers> mcp_edit(Module& module, std::string_view name, std::string_view url,
                               const std::vector<std::string>& keep_headers,
                               const Headers& set_headers, bool keep_query);
core::Result<Servers> mcp_update(Module& module, std::string_view name, bool enabled,
                                 std::map<std::string, std::string> approved);
core::Result<Servers> mcp_remove(Module& module, std::string_view name);

void register_commands(ipc::Registry& registry, Module& module);

}  // namespace mcp
