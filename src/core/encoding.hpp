// Byte encodings used across the program: hexadecimal (lowercase on output),
// Base64 (standard and URL-safe), percent-encoding, and UTF-8: lossy text
// for the page, characters, counting and white space.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
// "key=value" pairs joined by '&' in the order given, each key and value
// percent-encoded: an OAuth query and a form body alike. An empty value
// stays as "key=".
using TextPair = std::pair<std::string_view, std::string_view>;
std::string encode_pairs(std::span<const TextPair> pairs);
inline std::string encode_pairs(std::initializer_list<TextPair> pairs) {
    return encode_pairs(std::span<const TextPair>(pairs.begin(), pairs.size()));
}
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

// The character that starts at byte `at` (< text.size()) and its length in
// bytes. A maximal invalid subsequence reads as one U+FFFD of its length,
// as utf8_lossy shows it.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};
CodePoint code_point_at(std::string_view text, std::size_t at);
// The characters (Unicode scalar values, not bytes) of `text`; an invalid
// subsequence counts as the one character utf8_lossy makes of it.
std::size_t utf8_length(std::string_view text);
// Unicode's White_Space property: tab to carriage return, space, NEL,
// no-break space and the other Unicode spaces, line and paragraph separators.
bool is_white_space(char32_t c);
// `text` without the White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace core
