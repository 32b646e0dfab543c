// What the connections module asks of the Copilot bridge, which a later
// module builds. Until it lands, relaying a copilot connection answers a
// clear failure and forgetting one has nothing to clear.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/failure.hpp"
#include "ipc/request.hpp"

namespace connections {
struct Module;
}

namespace connections::copilot {

inline constexpr std::string_view kNotAvailableText =
    "이 빌드에서는 GitHub Copilot 연결을 아직 쓸 수 없습니다.";

// Relays a request of a copilot connection; answers its request id.
account::Outcome<std::uint32_t> fetch(const Module& module, std::string_view id,
                                      std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body,
                                      const ipc::Channel& channel);

// Clears the bridge's state for a removed copilot connection. Never fails.
void forget_connection(std::string_view id, std::stop_token stop);

}  // namespace connections::copilot
