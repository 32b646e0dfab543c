// A per-user installation of the program as the updater finds it on disk,
// for the updater's tests.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace testing_support {

// Writes below `root` the marker that makes it a per-user installation and
// the program at `program` (relative), which its owner may run.
inline void write_installation(const std::filesystem::path& root, const std::string& program,
                               const std::string& content) {
    const std::filesystem::path file = root / program;
    std::filesystem::create_directories(file.parent_path());
    write_file(root / ".sorrel-install", "");
    write_file(file, content);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace testing_support
