// The sign-in nonce shared by both identity providers, and Sign in with
// Apple on this platform.
//
// The backend receives the nonce itself; the provider only ever sees its
// SHA-256, so an identity token captured on its way back cannot be replayed
// with a nonce of the thief's choosing.
//
// Sign in with Apple has no Linux counterpart (its web flow needs an HTTPS
// redirect registered with Apple, which a loopback listener cannot be), so
// the Apple sign-in answers a fixed failure at once.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace apple_sign_in {

inline constexpr std::uint16_t kUnsupportedStatus = 501;
inline constexpr std::string_view kUnsupportedText =
    "이 컴퓨터에서는 Apple 로그인을 지원하지 않습니다.";

// 32 random bytes from the kernel's generator, URL-safe Base64 without
// padding: always 43 characters.
std::string nonce();

// SHA-256 of the nonce's characters, 64 lowercase hexadecimal digits.
std::string hashed(std::string_view nonce);

}  // namespace apple_sign_in
