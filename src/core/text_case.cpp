#include "core/text_case.hpp"

#include "core/gobject.hpp"

namespace core {

std::string utf8_lower(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    glib::Freed<gchar> down(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
    return down ? std::string(down.get()) : std::string(text);
}

}  // namespace core
