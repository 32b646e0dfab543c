/*
 * Checks a name's raw bytes, without decoding the UTF-8, before it is used as a folder name.
 */
#include "file_io/segment.hpp"

namespace file_io {

bool is_safe_segment(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxSegmentBytes) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Plain char may be signed, and bytes from 0x80 up would then count as below 0x20.
        auto byte = static_cast<unsigned char>(name[i]);
        if (byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7f) return false;
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
        if (byte == 0xc2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace file_io
