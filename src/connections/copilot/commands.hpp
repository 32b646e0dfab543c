// The page's Copilot commands: `ai_connection_update_copilot_runtime`,
// `ai_connection_cancel_copilot_runtime_update`,
// `ai_connection_copilot_runtime_update_target` and
// `ai_connection_sign_in_copilot`. Thin: each calls its operation and
// answers the failure object when it fails.
#pragma once

#include "connections/sign_in.hpp"
#include "connections/store.hpp"
#include "ipc/dispatcher.hpp"

namespace connections::copilot {

// `module` and what `host` refers to must outlive the registry's tasks; the
// install's check and unpacking run on `host.blocking`.
void register_commands(ipc::Registry& registry, Module& module, SignInHost host);

}  // namespace connections::copilot
