// What goes wrong in the MCP client: the program's one internal error, whose
// kinds and chain of causes let the one mapping onto page failures
// (failures.hpp) tell an error reply of the server from a missing or refused
// authorization and from everything else.
//
// Texts are English, built by the client; they may hold addresses (which the
// mapping cuts down) but never a header value, token or query secret.
#pragma once

#include "core/error.hpp"

namespace mcp {

using Error = core::Error;
using core::Result;

}  // namespace mcp
