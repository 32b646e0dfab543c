// The one place where the MCP client's errors become page failures: an error
// reply of the server (422, its message as sent), a missing or refused
// authorization (401), a failed sign-in layer (401) and everything else
// (502). Every text built here has its addresses cut down to scheme, host,
// port and path first, so user names, passwords, queries and fragments never
// reach a message. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mcp/error.hpp"

namespace mcp {

inline constexpr std::string_view kSignInNeeded = "이 MCP 서버에 로그인해야 합니다.";

// A failed request.
core::Error service_failure(const Error& error);
// A failed connection or handshake.
core::Error transport_failure(const Error& error);
// A failed sign-in layer.
core::Error auth_failure(const Error& error);

// `text` with every "://" address cut at its first '?' or '#', and its
// user name and password (up to the authority's last '@') removed.
std::string redact_urls(std::string_view text);

}  // namespace mcp
