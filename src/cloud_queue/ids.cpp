/*
 * Compares each byte with fixed ASCII ranges, so the locale plays no part and any byte of a
 * non-ASCII character fails.
 */
#include "cloud_queue/ids.hpp"

#include <algorithm>

namespace cloud_queue {

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool lowercase_hex(std::string_view text) {
    // all_of is true for an empty range, so empty text is turned down first.
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace cloud_queue
