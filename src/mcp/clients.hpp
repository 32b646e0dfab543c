// The live MCP client connections, one per server name. The registry
// commands forget a server's connection whenever they change the server, so
// that its next use connects with the new settings.
#pragma once

#include <string_view>

namespace mcp {

// Forgets the live client of `name`; commands still using it finish on the
// old connection. A name without a client is no error.
void drop_client(std::string_view name);

}  // namespace mcp
