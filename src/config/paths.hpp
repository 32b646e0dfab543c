// The application data folder: $XDG_DATA_HOME (default ~/.local/share)
// followed by the identifier. The folder itself is private (0700); stores
// inside it create their own folders.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace config {

// The folder's path, without creating it. An error when neither XDG_DATA_HOME
// nor HOME gives an absolute base.
core::Result<std::filesystem::path> default_data_dir(std::string_view identifier);

// Creates `dir` (and missing parents) when absent; the folder itself gets 0700.
core::Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace config
