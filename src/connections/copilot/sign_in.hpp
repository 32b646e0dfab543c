// Signing in to GitHub for Copilot by the OAuth device flow: GitHub hands
// out a device code and a short user code; the page shows the user code
// while the browser opens the verification page, and the token endpoint is
// polled until the user has approved there. The grant becomes the secret of
// the first copilot connection (a new one named "GitHub Copilot" when there
// is none), and the access token goes into TOKENS.
//
// The sign-in runs in the slot SIGN_IN shared with the other browser
// sign-ins; a newer one, or `ai_connection_sign_in_cancel`, stops it at its
// current wait (a request, the browser, a sleep, the cache's lock) and it
// answers 499 "canceled". Nothing is stored before the grant is saved.
//
// Thread: task threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "connections/copilot/access.hpp"
#include "connections/sign_in.hpp"
#include "connections/store.hpp"
#include "core/json.hpp"

namespace connections::copilot {

// GitHub's device-code reply. Other keys are ignored; a repeated key is an
// error.
struct DeviceCode {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::uint64_t expires_in = 0;
    std::optional<std::uint64_t> interval;

    static core::Result<DeviceCode> parse(std::string_view text);
};

inline constexpr std::string_view kDeviceCodePath = "/login/device/code";
inline constexpr std::string_view kConnectionName = "GitHub Copilot";
// The poll waits no longer between two requests, whatever GitHub asks.
inline constexpr std::uint64_t kMaxInterval = 300;

inline constexpr std::string_view kNoCodeText =
    "GitHub 로그인 코드를 받지 못했습니다. 잠시 뒤 다시 시도해 주세요.";
inline constexpr std::string_view kUnreachableText =
    "GitHub에 연결하지 못했습니다. 네트워크를 확인하고 다시 시도해 주세요.";
inline constexpr std::string_view kExpiredText =
    "로그인 코드의 유효 시간이 지났습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kDeniedText =
    "브라우저에서 로그인을 취소했거나 허용하지 않았습니다.";

// The one message of the sign-in's channel: {"userCode":…,"verificationUri":…}.
using SendCode = std::function<void(const core::Json&)>;

// The device flow up to GitHub's reply that carries an access token.
core::Result<TokenReply> device_token(const Module& module, const SignInHost& host,
                                      const SendCode& send_code, std::stop_token stop);

// The whole sign-in: answers the saved copilot connection.
core::Result<Connection> sign_in(const Module& module, const SignInHost& host,
                                 const SendCode& send_code, std::stop_token stop);

}  // namespace connections::copilot
