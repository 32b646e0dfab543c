// Byte encodings used across the program: hexadecimal (lowercase on output),
// Base64 (standard and URL-safe), and lossy UTF-8 for texts shown to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper- and lowercase digits; nullopt for odd length or a non-digit.
std::optional<Bytes> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict standard alphabet with padding; nullopt on anything else.
std::optional<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 section 5).
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

// The bytes read as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Percent-decoding to raw bytes; a '%' not followed by two hex digits stays
// as it is.
std::string percent_decode(std::string_view text);
// Percent-encoding of every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~),
// right for a query value and a form value alike.
std::string percent_encode(std::string_view text);
bool is_valid_utf8(std::string_view bytes);

// How far `bytes` reads as UTF-8 (NUL is a character like any other): the
// length of the valid start, and whether everything after it is the
// beginning of one character that the end of the bytes cut short, so that
// more bytes may still complete it.
struct Utf8Start {
    std::size_t valid = 0;
    bool cut_short = false;
};
Utf8Start utf8_start(std::string_view bytes);

}  // namespace core
