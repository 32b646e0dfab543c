// What the connections module asks of the Copilot bridge: relayed requests
// of copilot connections ("GET" "/models" and "POST" "/chat/completions"),
// answered by the Copilot runtime process, and forgetting what the bridge
// holds when a copilot connection is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ipc/request.hpp"

namespace connections {
struct Module;
}

namespace connections::copilot {

class Bridge;

// Relays a request of a copilot connection; answers its request id.
core::Result<std::uint32_t> fetch(const Module& module, std::string_view id,
                                  std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body,
                                  const ipc::Channel& channel);

// Clears the bridge's state for a removed copilot connection. Never fails.
void forget_connection(Bridge& bridge, std::string_view id, std::stop_token stop);

}  // namespace connections::copilot
