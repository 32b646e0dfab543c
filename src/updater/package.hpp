// Update packages and the per-user install folder they replace.
//
// A package is a .tar.gz of the whole install folder. The install folder is
// the running program's executable's second ancestor (<folder>/bin/<program>)
// and holds the marker file ".sorrel-install"; a program started from anywhere
// else (a build tree, a system package) is not ours to replace.
//
// Installing unpacks into a staging folder beside the install folder and then
// swaps the two in one rename, so the folder is always either the old or the
// new version. Blocking file I/O: task threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace updater {

inline constexpr std::string_view kInstallMarker = ".sorrel-install";

struct Installation {
    std::filesystem::path root;        // the install folder
    std::filesystem::path executable;  // the program, relative to root
};

// The installation `executable` (an absolute path) belongs to.
core::Result<Installation> locate_installation(const std::filesystem::path& executable);

// Unpacks a .tar.gz into `dest`, an existing empty folder. Refuses the whole
// package at the first entry that is absolute, climbs with "..", is a link
// leading out of `dest`, carries a setuid or setgid bit, or is not a file,
// folder or link; what was unpacked before stays in `dest` for the caller to
// remove.
core::Status extract_package(std::span<const std::uint8_t> tar_gz,
                             const std::filesystem::path& dest);

// Replaces the install folder with the package's contents. The package must
// hold the marker and the same executable. On any failure the install folder
// is left as it was. A folder that cannot be written fails with the errno.
core::Status install_package(std::span<const std::uint8_t> tar_gz,
                             const Installation& installation);

}  // namespace updater
