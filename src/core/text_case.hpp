// Letter case of UTF-8 text, the same in every locale (GLib's tables).
#pragma once

#include <string>
#include <string_view>

namespace core {

// Full Unicode lowercase; text that is not UTF-8 comes back unchanged.
std::string utf8_lower(std::string_view text);

// A byte lowered in ASCII only: 'A'..'Z' become 'a'..'z', every other byte
// stays (so UTF-8 sequences are never touched).
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Whether two texts are equal once ASCII letters are lowered.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace core
