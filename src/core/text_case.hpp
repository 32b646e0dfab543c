// Letter case of UTF-8 text, the same in every locale (GLib's tables).
#pragma once

#include <string>
#include <string_view>

namespace core {

// Full Unicode lowercase; text that is not UTF-8 comes back unchanged.
std::string utf8_lower(std::string_view text);

}  // namespace core
