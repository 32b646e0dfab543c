// libarchive handles owned as values, and the reader of a gzip-compressed tar
// archive held in memory: the one way the updater and the Copilot runtime
// install open the archives they unpack. Where each entry may go is decided
// by its caller (core::inside_components, core::link_stays_inside).
//
// Threads: a handle belongs to one thread at a time; the functions are pure
// otherwise.
#pragma once

#include <archive.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"

namespace platform::archive {

struct ReadFree {
    void operator()(::archive* handle) const { archive_read_free(handle); }
};
struct WriteFree {
    void operator()(::archive* handle) const { archive_write_free(handle); }
};
using Reader = std::unique_ptr<::archive, ReadFree>;
using Writer = std::unique_ptr<::archive, WriteFree>;

// The library's words for the last failure on `handle`; "unreadable
// archive" when it has none, so that a message is never built from a null.
std::string error_text(::archive* handle);

// A reader of the .tar.gz archive in `bytes`, which must outlive it. Fails
// with "out of memory" (kind `other`) when no reader can be made, and with
// the library's words (kind `invalid`) when the bytes do not open as one.
core::Result<Reader> open_tar_gz(std::span<const std::uint8_t> bytes);

}  // namespace platform::archive
