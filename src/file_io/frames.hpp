// The binary frames documents travel in between the page and the disk.
//
// Document frame (an answer), lengths unsigned 32-bit little-endian:
//   N, P, K | name (N) | path (P) | target key (K, 0 or 64) | the file's bytes
// The name and path are the requested path's, as UTF-8 with invalid bytes
// replaced by U+FFFD, even when the bytes came from a resolved link.
//
// Write request body:  L | path (L bytes, UTF-8) | the document bytes
//
// Blocking file I/O: call from a task, never from the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "file_io/read_file.hpp"
#include "file_io/replace.hpp"
#include "ipc/answer_bytes.hpp"

namespace file_io {

// Reads the file (at the target's resolved path when a target is given, else
// at `requested`) through the shared reader (read_file.hpp) straight into one
// frame buffer: the memory the answer goes out from, when the page's
// transport lends it (ipc/answer_bytes.hpp). When the file is missing and
// `held` is given, the held bytes are the content. The key is the target's,
// or none without a target. The error's message is the user sentence.
core::Result<ipc::AnswerBytes> frame_document(const std::filesystem::path& requested,
                                              const std::optional<DocumentTarget>& target,
                                              const core::Bytes* held);

// The frame of `requested` with the content of an already opened `file`
// (at most `limit` bytes, else FileTooLarge), or with `held` when no file is
// given.
IoResult<ipc::AnswerBytes> frame_content(const std::filesystem::path& requested,
                                         const std::optional<DocumentTarget>& target,
                                         RegularFile* file, const core::Bytes* held,
                                         std::optional<std::uint64_t> limit = std::nullopt);

// A write request body taken apart; both views point into the body.
struct WriteBody {
    std::string_view path;
    std::span<const std::uint8_t> document;
};

// The path and document of a write request body; nullopt when the body is
// shorter than its length field promises.
std::optional<WriteBody> parse_write_body(std::span<const std::uint8_t> body);

}  // namespace file_io
