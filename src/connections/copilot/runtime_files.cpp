/*
 * Decides whether the pinned Copilot runtime on disk may be run. version_folder turns the build's
 * version into a folder, installed_program requires both files there, and check_manifest hashes
 * them against the list that write_manifest wrote. The checker accepts only the exact layout the
 * writer makes, so the two must change together. No result is remembered: each full check reads
 * both files again.
 */
#include "connections/copilot/runtime_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/crypto.hpp"
#include "file_io/read_file.hpp"
#include "file_io/replace.hpp"
#include "file_io/segment.hpp"

namespace connections::copilot {
namespace fs = std::filesystem;

namespace {

// The order counts: digest i of a FileDigests belongs to file i here, and line i of the manifest
// names it.
constexpr std::array<std::string_view, 2> kFiles{kProgramFile, kCompanionFile};

// A missing path or other error counts as no, since the error_code overload does not throw. It
// follows links; file_digest refuses them later.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The file's SHA-256, read through the file reader with links refused.
core::Result<std::string> file_digest(const fs::path& path) {
    auto file = file_io::RegularFile::open(path, file_io::Links::refuse);
    if (!file) return core::fail(path.filename().string() + ": " + file.error().plain_text());
    core::Sha256 hash;
    std::array<std::uint8_t, 1 << 16> buffer;
    while (true) {
        ssize_t n = ::read(file->fd(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return core::fail(path.filename().string() + ": " +
                              file_io::IoError::os(errno).plain_text());
        if (n == 0) break;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    return core::hex_encode(hash.finish());
}

}  // namespace

core::Result<fs::path> data_dir(const Module& module, std::string_view name) {
    fs::path folder = module.data_dir / name;
    std::error_code ec;
    // A folder that already exists is no error here, so callers may ask for it each time.
    fs::create_directories(folder, ec);
    if (ec) return core::fail(file_io::IoError::os(ec.value()).plain_text());
    return folder;
}

std::optional<fs::path> version_folder(const Module& module, const fs::path& runtime_folder) {
    const std::string& version = module.settings.copilot_runtime_version;
    // A build setting, but a name that is not one plain folder name would
    // lead outside the runtime folder.
    if (!file_io::is_safe_segment(version)) return std::nullopt;
    return runtime_folder / version;
}

std::optional<fs::path> installed_program(const Module& module, const fs::path& runtime_folder) {
    auto folder = version_folder(module, runtime_folder);
    if (!folder) return std::nullopt;
    fs::path program = *folder / kProgramFile;
    // The cheap tests come first, since check_manifest reads both files whole. Its error text is
    // dropped, so damaged and absent both answer none.
    if (!regular_file(program) || !regular_file(*folder / kCompanionFile)) return std::nullopt;
    if (!check_manifest(program)) return std::nullopt;
    return program;
}

file_io::IoStatus write_manifest(const fs::path& folder, const FileDigests& digests) {
    std::string text;
    for (std::size_t i = 0; i < kFiles.size(); ++i)
        text += digests[i] + "  " + std::string(kFiles[i]) + "\n";
    return file_io::write_synced(folder / kManifestFile, core::as_bytes(text));
}

core::Status check_manifest(const fs::path& program) {
    fs::path folder = program.parent_path();
    auto text = file_io::read_regular_text(folder / kManifestFile, 4096, file_io::Links::refuse);
    if (!text) return core::fail(std::string(kManifestFile) + ": " + text.error().plain_text());
    // Exactly one line per file: "<64 hex>  <name>".
    FileDigests listed;
    std::size_t at = 0;
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
        std::size_t end = text->find('\n', at);
        std::string_view line = std::string_view(*text).substr(
            at, end == std::string::npos ? std::string::npos : end - at);
        // The length is tested before the substr calls, which would throw on a line shorter than
        // 64 characters. The line for copilot-runtime has 66 + 15 = 81 characters, the one for
        // runtime.node 66 + 12 = 78.
        if (end == std::string::npos || line.size() != 66 + kFiles[i].size() ||
            line.substr(64, 2) != "  " || line.substr(66) != kFiles[i])
            return core::fail(std::string(kManifestFile) + " is damaged");
        listed[i] = std::string(line.substr(0, 64));
        at = end + 1;
    }
    // With their line ends the two lines take 82 + 79 = 161 bytes, where at now stands; a single
    // byte more is damage too.
    if (at != text->size()) return core::fail(std::string(kManifestFile) + " is damaged");
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
        auto digest = file_digest(folder / kFiles[i]);
        if (!digest) return std::unexpected(std::move(digest.error()));
        if (*digest != listed[i])
            return core::fail(std::string(kFiles[i]) + " differs from its install");
    }
    return {};
}

}  // namespace connections::copilot
