#include "core/text_case.hpp"

#include <glib.h>

namespace core {

std::string utf8_lower(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = down ? std::string(down) : std::string(text);
    g_free(down);
    return out;
}

}  // namespace core
