// The page's AI connection commands: `ai_connections`, `ai_connection_save`,
// `ai_connection_remove`, `ai_connection_fetch`, `ai_connection_cancel`,
// `ai_model_catalog` and `ai_connection_sign_in_cancel`. Thin: each calls
// its operation and answers the failure object when it fails.
#pragma once

#include "connections/store.hpp"
#include "ipc/decode.hpp"
#include "ipc/dispatcher.hpp"

namespace ipc {
template <>
struct Decoder<connections::Connection> {
    static std::expected<connections::Connection, std::string> decode(DecodeInput in) {
        auto read = connections::connection_from(in.node);
        if (!read) return std::unexpected(std::move(read.error().message));
        return std::move(*read);
    }
};
}  // namespace ipc

namespace connections {

// `module` must outlive the registry's tasks.
void register_commands(ipc::Registry& registry, Module& module);

}  // namespace connections
