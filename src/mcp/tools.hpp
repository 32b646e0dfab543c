// The page's use of a registered server's tools: `mcp_tools` lists them a
// page at a time, `mcp_call` runs one the user approved, with the result cut
// down to what the model is shown and limited to 4 MiB. Failures of the
// connection drop the server's client so the next command connects anew; an
// error reply of the server keeps it.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/failure.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "mcp/registry.hpp"

namespace mcp {

// The largest compact JSON a tool page or a reduced result may be.
inline constexpr std::size_t kMaxAnswerBytes = 4194304;

// A failed `mcp_call`, and whether the call can have reached the server:
// "not-started" or "unknown".
struct CallFailure {
    account::Failure failure;
    std::string outcome;

    core::Json to_json() const;
};

inline constexpr std::string_view kNotStarted = "not-started";
inline constexpr std::string_view kUnknown = "unknown";

// Whether the compact JSON of `value` is longer than kMaxAnswerBytes.
bool too_large(const core::Json& value);

// 403 for a server switched off or a tool not approved.
core::Status check_call(const McpServer& server, std::string_view tool);

// A tool result as the model sees it: with a non-empty "content" array,
// every item that is not text keeps only its "type", and
// "structuredContent" goes.
core::Json model_visible(core::Json result);

// The common end of a request: a success passes; a failure other than the
// server's error reply drops the client first; every failure is mapped.
Result<core::Json> settle(Module& module, std::string_view name, Result<core::Json> result);

// {"tools": [...], "nextCursor": text or null}.
core::Result<core::Json> mcp_tools(Module& module, std::string_view name,
                                   std::optional<std::string> cursor, std::stop_token stop);
std::expected<core::Json, CallFailure> mcp_call(Module& module, std::string_view name,
                                                std::string_view tool, const core::Json& arguments,
                                                std::stop_token stop);

void register_tool_commands(ipc::Registry& registry, Module& module);

}  // namespace mcp
