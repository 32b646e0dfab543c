/*
 * Tests hexadecimal text by its length first, then its characters against fixed ASCII ranges, so
 * the locale plays no part.
 */
#include "core/hex_ids.hpp"

#include <algorithm>

namespace core {
namespace {

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool lower_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, hex_digit);
}

bool is_lower_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, lower_hex_digit);
}

bool is_hex_id(std::string_view id) {
    // all_of is true of an empty range, so without the first test an empty id would pass.
    if (id.empty() || id.size() > 64) return false;
    return std::ranges::all_of(id, [](char c) { return hex_digit(c) || c == '-'; });
}

}  // namespace core
