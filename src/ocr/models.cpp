/*
 * Decides whether the model files on disk are usable by comparing each one's size and digest with
 * a fixed table, so a missing, shortened or altered file counts as not installed.
 */
#include "ocr/models.hpp"

#include "core/crypto.hpp"
#include "file_io/read_file.hpp"

namespace ocr {

const std::array<ModelFile, 3> kModelFiles = {{
    {"paddle-det.onnx", SORREL_OCR_DET_SHA256, SORREL_OCR_DET_SIZE},
    {"qota-fp32.onnx", SORREL_OCR_REC_SHA256, SORREL_OCR_REC_SIZE},
    {"qota-config.json", SORREL_OCR_CONFIG_SHA256, SORREL_OCR_CONFIG_SIZE},
}};

bool ModelFile::matches(std::span<const std::uint8_t> bytes) const {
    // The size goes first, so bytes of the wrong length are never hashed.
    return bytes.size() == size && core::sha256_hex(bytes) == sha256;
}

core::Result<core::Bytes> ModelFile::read(const std::filesystem::path& folder) const {
    auto bytes = file_io::read_regular_file(folder / std::string(name), size);
    if (!bytes || !matches(*bytes))
        return core::fail(core::Error::Kind::invalid, std::string(kRedownloadText));
    return std::move(*bytes);
}

core::Result<std::filesystem::path> model_dir(const std::filesystem::path& data_dir) {
    // An empty path would otherwise give the relative folder ocr/v1, resolved against the working
    // directory.
    if (data_dir.empty())
        return core::fail(core::Error::Kind::not_found, std::string(kStorageText));
    return data_dir / "ocr" / "v1";
}

bool model_ready(const std::filesystem::path& folder) {
    for (const ModelFile& file : kModelFiles)
        if (!file.read(folder)) return false;
    return true;
}

}  // namespace ocr
