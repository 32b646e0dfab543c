// Where the GitHub Copilot runtime lives on disk, and what counts as
// installed.
//
// The runtime folder "copilot-runtime" in the application data folder holds
// one folder per version, named by the version. The pinned version's folder
// holds the program "copilot-runtime", its companion "runtime.node" and
// "SHA256SUMS", the digests of both as the install unpacked them (the format
// `sha256sum -c` reads). The runtime is installed when it is intact: both
// files are there as regular files and match that list. One test serves the
// start, the install and the page's question which connection should offer
// the install, so a runtime changed after its install is never run with a
// GitHub token in its environment, and is offered and installed again
// instead.
//
// Thread: any but the main thread (blocking file I/O; the check reads both
// files whole).
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connections/store.hpp"
#include "file_io/io_error.hpp"

namespace connections::copilot {

inline constexpr std::string_view kRuntimeFolder = "copilot-runtime";
// The runtime's own home and working folder.
inline constexpr std::string_view kHomeFolder = "copilot";
inline constexpr std::string_view kProgramFile = "copilot-runtime";
inline constexpr std::string_view kCompanionFile = "runtime.node";
inline constexpr std::string_view kManifestFile = "SHA256SUMS";

// The folder `name` in the application data folder, made (with missing
// parents) when absent. Failure: 500 with the I/O error's text.
core::Result<std::filesystem::path> data_dir(const Module& module, std::string_view name);

// The pinned version's folder inside `runtime_folder`; none when this build
// pins no usable version.
std::optional<std::filesystem::path> version_folder(const Module& module,
                                                    const std::filesystem::path& runtime_folder);

// The program of the pinned version when the runtime is installed and
// intact (`check_manifest`), else none. Touches nothing.
std::optional<std::filesystem::path> installed_program(const Module& module,
                                                       const std::filesystem::path& runtime_folder);

// SHA-256 of the program and of its companion, lower-case hex, in that order.
using FileDigests = std::array<std::string, 2>;

// Writes the digest list into `folder` (a new file, flushed).
file_io::IoStatus write_manifest(const std::filesystem::path& folder, const FileDigests& digests);

// Checks the two files beside `program` against the digest list written at
// install: each must be a regular file (not a link) whose SHA-256 is the
// listed one. The error names what differs.
core::Status check_manifest(const std::filesystem::path& program);

}  // namespace connections::copilot
