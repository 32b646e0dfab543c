// The limits both ends of the large-body road hold to: the window program
// (bulk_memory.hpp) and the web extension, which has nothing else of the
// program in it.
#pragma once

#include <cstdint>

namespace shell::bulk {

// The largest body or answer either way.
inline constexpr std::uint64_t kLargest = std::uint64_t{1} << 30;

}  // namespace shell::bulk
