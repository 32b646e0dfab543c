/*
 * Lowers UTF-8 text through GLib and compares byte strings with only ASCII case ignored.
 */
#include "core/text_case.hpp"

#include <algorithm>

#include "core/gobject.hpp"

namespace core {

std::string utf8_lower(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    glib::Freed<gchar> down(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
    return down ? std::string(down.get()) : std::string(text);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Sizes are compared first: std::equal takes no end for `b` and would read past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

}  // namespace core
