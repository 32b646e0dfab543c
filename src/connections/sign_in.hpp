// Browser sign-ins that create AI connections. ChatGPT: an OAuth sign-in
// (PKCE, state and nonce) whose redirect comes to 127.0.0.1 port 1455; the
// refresh grant becomes the chatgpt connection's secret. OpenRouter: the browser
// approves a new API key for this program, the loopback listener (on a port
// the system picks) receives a code, and the code is traded for the key,
// which becomes the key of the openrouter connection.
//
// Sign-ins run one at a time through the slot SIGN_IN: a newer sign-in, or
// `ai_connection_sign_in_cancel`, stops a pending one at whatever it waits
// for (the port, the browser, the key request), which frees its port and
// answers 499 "canceled".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "connections/store.hpp"
#include "ipc/dispatcher.hpp"
#include "loopback/callback.hpp"
#include "platform/opener.hpp"

namespace connections {

inline constexpr std::chrono::seconds kSignInLimit{300};
inline constexpr std::string_view kKeyLabel = "Vellok Editor";

// What sign-ins use of the application.
struct SignInHost {
    platform::Opener& opener;
    core::TaskPool& blocking;  // the system opener runs here
    // How the binding attempts pause; false when stopped meanwhile.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep =
        [](std::stop_token stop, std::chrono::milliseconds d) { return core::sleep_for(stop, d); };
    std::chrono::steady_clock::duration limit = kSignInLimit;
    // The clock a device sign-in's deadline is read on.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// A listener on 127.0.0.1 and `port` (0: the system's choice), tried 20
// times 100 ms apart; then 409 naming the port.
core::Result<loopback::Listener> bind(std::uint16_t port, const SignInHost& host,
                                      std::stop_token stop);

// The browser's redirect carrying `state`, within the host's limit (408
// after it); an error redirect answers 401 with its text.
core::Result<loopback::Callback> wait_callback(const loopback::Listener& listener,
                                               std::string_view state, const SignInHost& host,
                                               std::stop_token stop);

// The OpenRouter authorization address for the listener's port.
std::string sign_in_url(const Module& module, std::uint16_t port, std::string_view challenge,
                        std::string_view state);

// Trades the code for the OpenRouter key (30 s limit).
core::Result<std::string> exchange(const Module& module, std::string_view code,
                                   std::string_view verifier, std::stop_token stop);

// The "nonce" of an identity token's payload, its signature unchecked.
std::optional<std::string> token_nonce(std::string_view id_token);

inline constexpr std::uint16_t kChatgptPort = 1455;

// The ChatGPT sign-in: the refresh grant becomes the secret of the chatgpt
// connection, and the access token goes into the token cache.
core::Result<Connection> sign_in_chatgpt(const Module& module, const SignInHost& host,
                                         std::stop_token stop);

core::Result<Connection> sign_in_openrouter(const Module& module, const SignInHost& host,
                                            std::stop_token stop);

// Registers `ai_connection_sign_in_chatgpt` and `ai_connection_sign_in`. `module` and what `host`
// refers to must outlive the registry's tasks.
void register_sign_ins(ipc::Registry& registry, Module& module, SignInHost host);

}  // namespace connections
