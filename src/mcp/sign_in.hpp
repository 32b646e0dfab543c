// Signing in to a registered MCP server that demands OAuth: the server's
// authorization server is found, the program registers itself there as
// "BrindleWord" (asking for no scope), the system browser opens the
// authorization page with PKCE (S256) and a state, and comes back to a
// listener on 127.0.0.1 that is bound only once discovery has worked. The
// code is exchanged and the credentials land in the server's "oauth" item;
// the server's live client is dropped so its next use sends the new token.
//
// Threads: blocks (network, browser, listener); run it as a task. Every
// wait ends when `stop` is requested, and then the listener closes.
#pragma once

#include <stop_token>
#include <string_view>

#include "connections/only_latest.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "mcp/registry.hpp"
#include "platform/opener.hpp"

namespace mcp {

inline constexpr std::string_view kClientName = "BrindleWord";
inline constexpr std::string_view kNoState = "로그인 주소에 state가 없습니다.";
inline constexpr std::string_view kSignInTimedOut = "로그인을 기다리다 시간이 지났습니다.";

// What the browser hand-off needs.
struct Browser {
    platform::Opener& opener;
    core::TaskPool& blocking;
};

// One sign-in to the server `name` (switched off or not).
core::Status sign_in(Module& module, std::string_view name, Browser browser, std::stop_token stop);

// The slot of MCP sign-ins: one at a time, whatever the server; apart from
// the AI connections' slot, so one of each may run side by side.
extern connections::Slot SIGN_IN;

// What the sign-in commands run on; all outlive the registry.
struct SignInServices {
    core::TaskPool& tasks;
    core::TaskPool& blocking;
    platform::Opener& opener;
};

// `mcp_sign_in` (a newer one or `mcp_sign_in_cancel` ends a running one with
// 499 "canceled") and `mcp_sign_in_cancel`.
void register_sign_in(ipc::Registry& registry, Module& module, SignInServices services);

}  // namespace mcp
