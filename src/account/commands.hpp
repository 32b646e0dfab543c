// The page commands of the account module: the account itself (account_me,
// account_sign_out, account_delete), the backend's AI (chat_stream,
// chat_cancel, decide, account_models, account_browse_models) and the
// evaluation-build refusal (agentic_identity).
//
// Every command but chat_cancel and agentic_identity runs as a task. The
// bodies carry the internal error; the page receives it as an
// account::Failure object.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "account/checks.hpp"
#include "config/context.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"

namespace account {

// The model lists are fetched without a session, bounded by this overall
// limit instead of a per-call deadline.
inline constexpr std::chrono::seconds kModelListLimit{15};

// What the commands use of the application.
struct Host {
    core::TaskPool& tasks;  // chats run here
    // Removes what this machine keeps for a deleted account (its drafts and
    // its cloud queue). The modules that keep it sit above this one, so the
    // application wires it in. Blocks until done; never fails.
    std::function<void(std::string_view owner, std::stop_token stop)> forget_local;
};

void register_commands(ipc::Registry& registry, Module& account, Host host);

// The command bodies, callable without the dispatcher.
core::Result<core::Json> account_me(Module& account);
core::Result<core::Json> account_sign_out(Module& account, std::string_view owner);
core::Result<core::Json> account_delete(Module& account, const Host& host, std::string_view owner,
                                        std::stop_token stop);
core::Result<core::Json> decide(Module& account, std::string_view owner, std::string body);
// BrowseModels (`browse`) or Models.
core::Result<core::Json> model_list(Module& account, bool browse, std::stop_token stop);

// The start-up check of the evaluation build: false for the standard
// identifier; the evaluation identifier (the standard one followed by
// ".benchmark") is refused with 403, which stops start-up.
core::Result<bool> configure_agentic(const config::Context& context);

}  // namespace account
