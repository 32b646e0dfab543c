// The page commands of the account module: the account itself (account_me,
// account_sign_out, account_delete), the backend's AI (chat_stream,
// chat_cancel, decide, account_models, account_browse_models) and the
// evaluation-build refusal (agentic_identity).
//
// Every command but chat_cancel and agentic_identity runs as a task; errors
// are account::Failure objects.
#pragma once

#include <filesystem>
#include <stop_token>

#include "account/checks.hpp"
#include "config/context.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"

namespace cloud_queue {
class Locks;
}
namespace recovery {
class Drafts;
}

namespace account {

// The model lists are fetched without a session, bounded by this overall
// limit instead of a per-call deadline.
inline constexpr std::chrono::seconds kModelListLimit{15};

// What the commands use of the application.
struct Host {
    core::TaskPool& tasks;     // chats run here
    core::TaskPool& blocking;  // file removal
    std::filesystem::path data_dir;
    recovery::Drafts& drafts;  // an account's drafts go with the account
    cloud_queue::Locks& queue_locks;  // so does its save queue, under its lock
};

void register_commands(ipc::Registry& registry, Module& account, Host host);

// The command bodies, callable without the dispatcher.
Outcome<core::Json> account_me(Module& account);
Outcome<core::Json> account_sign_out(Module& account, std::string_view owner);
Outcome<core::Json> account_delete(Module& account, const Host& host, std::string_view owner,
                                   std::stop_token stop);
Outcome<core::Json> decide(Module& account, std::string_view owner, std::string body);
// BrowseModels (`browse`) or Models.
Outcome<core::Json> model_list(Module& account, bool browse, std::stop_token stop);

// The start-up check of the evaluation build: false for the standard
// identifier; the evaluation identifier (the standard one followed by
// ".benchmark") is refused with 403, which stops start-up.
Outcome<bool> configure_agentic(const config::Context& context);

}  // namespace account
