// The program's one way to read a file it is handed: documents, attachments,
// pictures, data files, history snapshots, templates and every JSON store.
// Any module that reads a file the page names, or a store in the data
// folder, reads it through here rather than with a plain open.
//
// The file is opened without waiting (O_NONBLOCK), so a FIFO put in a
// document's place never hangs the read (nor, through the joined pools, the
// program's exit), and it is checked on the opened descriptor to be a
// regular file, so a link to a device such as /dev/zero is refused instead
// of read without end. Such a file is refused with a kind-only InvalidInput,
// which io_error_text turns into the general reading sentence followed by
// "(InvalidInput)". Links are followed unless the caller refuses them (a
// folder the user filled, read as data, must not lead elsewhere). Nothing
// here caps a size on its own: a caller passes the limit its command allows,
// if any.
//
// Thread: any; blocking file I/O, so never on the main thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/encoding.hpp"
#include "core/unique_fd.hpp"
#include "file_io/io_error.hpp"

namespace file_io {

// Whether a symbolic link in the file's own place is followed. Links in the
// folders above it are always followed.
enum class Links : std::uint8_t { follow, refuse };

class RegularFile {
  public:
    // Opens `path` for reading. Errors: the open's errno (NotFound and the
    // like); EISDIR for a folder; InvalidInput (kind only) for anything else
    // that is not a regular file, and for a path holding a NUL byte, which
    // names no file. With Links::refuse, a link in the file's place is
    // refused with InvalidInput as well.
    static IoResult<RegularFile> open(const std::filesystem::path& path,
                                      Links links = Links::follow);

    // The size when it was opened.
    std::uint64_t size() const { return static_cast<std::uint64_t>(status_.st_size); }
    const struct stat& status() const { return status_; }
    int fd() const { return fd_.get(); }

    // Appends everything from the current position to the end to `out`,
    // reading straight into it. With `limit`, a file holding more than
    // `limit` bytes (it may have grown since it was opened) is read no
    // further than one byte past it and fails with FileTooLarge (kind only);
    // `out` then holds what was read.
    IoStatus read_into(core::Bytes& out, std::optional<std::uint64_t> limit = std::nullopt);
    IoStatus read_into(std::string& out, std::optional<std::uint64_t> limit = std::nullopt);

  private:
    RegularFile(core::UniqueFd fd, const struct stat& status)
        : fd_(std::move(fd)), status_(status) {}

    core::UniqueFd fd_;
    struct stat status_ {};
};

// The whole file (see RegularFile::open and read_into).
IoResult<core::Bytes> read_regular_file(const std::filesystem::path& path,
                                        std::optional<std::uint64_t> limit = std::nullopt);
// The same, as text (its bytes unchecked).
IoResult<std::string> read_regular_text(const std::filesystem::path& path,
                                        std::optional<std::uint64_t> limit = std::nullopt,
                                        Links links = Links::follow);

}  // namespace file_io
