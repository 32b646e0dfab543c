// Picture frames: the binary form in which chosen and imported pictures
// reach the page. One frame is a 32-bit little-endian length J, J bytes of a
// compact JSON header ({"name":…} and, for an insert, the six options), then
// the picture's bytes unchanged. A frame list is each frame preceded by its
// own 32-bit little-endian length; no pictures is an empty body.
//
// Plain values; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.hpp"

namespace media {

// How the page inserts a picture; the header's keys, in this order.
struct PictureOptions {
    bool treat_as_char = false;  // "treatAsChar": as a character
    bool mouse_size = false;     // "mouseSize": the user sizes it with the mouse
    bool caption = false;        // "caption": the file name as its caption
    bool fit_cell = false;       // "fitCell": sized to the table cell
    bool previous = false;       // "previous": the previous object's properties
    bool auto_rotate = false;    // "autoRotate": turned by the shooting information
    bool operator==(const PictureOptions&) const = default;
};

// The name a picture goes by: the path's last component, bytes that are not
// UTF-8 replaced by U+FFFD; empty when the path has no last component.
std::string picture_name(const std::filesystem::path& path);

core::Bytes frame(const std::string& name, const std::optional<PictureOptions>& options,
                  const core::Bytes& bytes);
core::Bytes frames(const std::vector<std::pair<std::string, core::Bytes>>& pictures);

}  // namespace media
