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

#include "account/failure.hpp"
#include "core/runtime.hpp"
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
account::Done sign_in(Module& module, std::string_view name, Browser browser, std::stop_token stop);

}  // namespace mcp
