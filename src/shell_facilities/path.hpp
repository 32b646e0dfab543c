// The shell's path facility ("plugin:path|…"): the page asks for the user's
// folders and for path arithmetic. Folders have their XDG meaning. Lexical
// only: nothing here touches the disk. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace ipc {
class Registry;
}

namespace shell_facilities {

// The page's numbers for the base folders.
enum class BaseDirectory : std::uint16_t {
    audio = 1,
    cache,
    config,
    data,
    local_data,
    document,
    download,
    picture,
    public_share,
    video,
    resource,
    temp,
    app_config,
    app_data,
    app_local_data,
    app_cache,
    app_log,
    desktop,
    executable,
    font,
    home,
    runtime,
    templates,
};

// The folder, or "unknown path" when this system does not name one.
core::Result<std::filesystem::path> base_directory(BaseDirectory which,
                                                   std::string_view identifier);

// As the page's path library documents them, for "/"-separated paths:
// normalize, join and resolve work on the text ("." and ".." segments folded,
// a trailing separator kept by normalize); dirname, extname and basename
// take the path's components (trailing separators ignored) and fail when
// there is no parent, extension or name.
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& paths);
std::string resolve(const std::vector<std::string>& paths, const std::filesystem::path& cwd);
core::Result<std::string> dirname(std::string_view path);
core::Result<std::string> extname(std::string_view path);
core::Result<std::string> basename(std::string_view path, const std::optional<std::string>& ext);

// Registers the eight commands of the path facility (synchronous).
void register_path_facility(ipc::Registry& registry, std::string identifier);

}  // namespace shell_facilities
