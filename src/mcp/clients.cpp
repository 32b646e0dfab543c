#include "mcp/clients.hpp"

namespace mcp {

// No client connections are made yet, so there is nothing to forget.
void drop_client(std::string_view) {}

}  // namespace mcp
