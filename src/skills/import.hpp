// Importing a skill from a folder on the user's disk: the preview of a folder
// picked in the folder dialog, and a free name to import it under. The
// preview reads only the picked folder and takes no store lock; the name is
// chosen under the lock. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "file_io/grants.hpp"
#include "skills/store.hpp"

namespace skills {

inline constexpr std::string_view kNotPickedText =
    "폴더 고르기 창에서 고른 폴더만 가져올 수 있습니다";

// Succeeds only for a folder granted by the folder dialog itself.
core::Result<void> picked_folder(const file_io::GrantedPaths& grants,
                                 const std::filesystem::path& path);

// The files a skill import of `folder` would bring: walked with the store's
// limits, then each file checked again as it is read (no link on the way,
// still a regular file, no more bytes than the limits allow).
core::Result<FileSet> import_snapshot(const std::filesystem::path& folder);

struct ImportTarget {
    std::string name;
    // The n of the "-n" added to the wanted name; none when it was free.
    std::optional<std::uint64_t> number;
};
// {"name":…,"number":n or null}
core::Json to_json(const ImportTarget& target);

// `wanted` when neither built in nor taken in `skills`, else the first free
// "<wanted>-n" for n = 2, 3, … (the wanted part cut so the name stays within
// 64 bytes, without a trailing "-").
core::Result<ImportTarget> import_target(const std::filesystem::path& skills,
                                         std::string_view wanted,
                                         const std::vector<std::string>& builtins);

}  // namespace skills
