// The program's private library folder: libraries loaded on first use rather
// than at start-up, so the window program never maps what only one feature
// needs until that feature runs.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace core {

// A file of the private library folder: ../lib/sorrel from the folder of the
// running executable, in the build tree as installed. Empty when the
// executable cannot be found.
inline std::filesystem::path private_library(std::string_view file) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return {};
    return self.parent_path() / "../lib/sorrel" / file;
}

}  // namespace core
