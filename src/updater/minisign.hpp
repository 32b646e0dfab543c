// Minisign signatures, as update packages carry them: the public key and the
// signature both arrive as Base64 of the text files minisign writes. Pure
// functions over bytes; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace updater::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `text` is the Base64 of a public-key file (an optional "untrusted comment:"
// line, then the key line). A bare key line is accepted as well.
core::Result<PublicKey> parse_public_key(std::string_view base64_text);

// Checks `data` against a signature given as the Base64 of a .minisig file,
// and the trusted comment against the signature it is bound to. Both the
// prehashed ("ED") and the legacy ("Ed") forms verify. Answers the trusted
// comment. Nothing about the data is trusted before this returns success.
core::Result<std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                 std::string_view signature_base64);

}  // namespace updater::minisign
