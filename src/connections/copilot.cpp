#include "connections/copilot.hpp"

namespace connections::copilot {

account::Outcome<std::uint32_t> fetch(const Module&, std::string_view, std::string_view,
                                      std::string_view, const std::optional<std::string>&,
                                      const ipc::Channel&) {
    return account::fail(501, std::string(kNotAvailableText));
}

void forget_connection(std::string_view, std::stop_token) {}

}  // namespace connections::copilot
