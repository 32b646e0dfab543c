/*
 * Opens gzip-compressed tar data in memory through libarchive and turns its failures into error
 * values.
 */
#include "platform/archive.hpp"

namespace platform::archive {

std::string error_text(::archive* handle) {
    const char* text = handle ? archive_error_string(handle) : nullptr;
    return text ? text : "unreadable archive";
}

core::Result<Reader> open_tar_gz(std::span<const std::uint8_t> bytes) {
    Reader reader(archive_read_new());
    if (!reader) return core::fail("out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // On failure error_text copies the library's words while the reader still owns the handle;
    // returning then frees it.
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return core::fail(core::Error::Kind::invalid, error_text(reader.get()));
    return reader;
}

}  // namespace platform::archive
