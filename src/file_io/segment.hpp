// Names that become one folder level of a store path (account ids under
// "accounts"). They come from outside (the backend, the page), so a value such
// as ".." must never reach a path join, least of all before a recursive
// delete. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace file_io {

inline constexpr std::size_t kMaxSegmentBytes = 128;

// True for one safe path segment: not empty, not "." or "..", at most 128
// bytes, and no '/', '\\', NUL or control character (C0, DEL, C1). Refuse
// the call before building any path when this is false.
bool is_safe_segment(std::string_view name);

}  // namespace file_io
