// The three model files text recognition needs, where they live and how an
// installed one is read and checked. The table names the one model release
// this build accepts; its sizes and digests are build settings.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace ocr {

inline constexpr std::string_view kRedownloadText = "파일을 다시 다운로드해 주세요.";
inline constexpr std::string_view kStorageText = "저장 공간을 확인한 뒤 다시 시도해 주세요.";

struct ModelFile {
    std::string_view name;
    std::string_view sha256;  // 64 lower-case hex characters
    std::uint64_t size;

    // The file's bytes when the file of this name in `folder` has the
    // expected size and digest; else kRedownloadText. Reads at most one byte
    // past the expected size, so an overlong file is never read whole.
    core::Result<core::Bytes> read(const std::filesystem::path& folder) const;
    bool matches(std::span<const std::uint8_t> bytes) const;
};

// In the order they are always read, downloaded and installed.
extern const std::array<ModelFile, 3> kModelFiles;
inline const ModelFile& detection_model() {
    return kModelFiles[0];
}
inline const ModelFile& recognition_model() {
    return kModelFiles[1];
}
inline const ModelFile& recognition_config() {
    return kModelFiles[2];
}

// `ocr/v1` in the application data folder; kStorageText when there is no
// data folder. Touches nothing on disk.
core::Result<std::filesystem::path> model_dir(const std::filesystem::path& data_dir);

// True when all three files pass `ModelFile::read`, checked in table order
// and stopping at the first that fails. Reads and hashes every file in full:
// run it on the blocking pool.
bool model_ready(const std::filesystem::path& folder);

}  // namespace ocr
