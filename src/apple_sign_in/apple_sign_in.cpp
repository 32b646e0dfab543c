/*
 * Makes random sign-in nonces and derives their SHA-256 form, which is taken over the encoded
 * text, not the raw bytes.
 */
#include "apple_sign_in/apple_sign_in.hpp"

#include <array>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace apple_sign_in {

std::string nonce() {
    std::array<std::uint8_t, 32> bytes{};
    core::random_bytes(bytes);
    return core::base64url_encode(bytes);
}

std::string hashed(std::string_view nonce) {
    return core::sha256_hex(nonce);
}

}  // namespace apple_sign_in
