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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/encoding.hpp"
#include "core/huge_pages.hpp"
#include "core/unique_fd.hpp"
#include "file_io/direct_io.hpp"
#include "file_io/io_error.hpp"
#include "ipc/answer_bytes.hpp"

namespace file_io {
namespace detail {

template <class Buffer>
IoStatus read_all(int fd, std::uint64_t size_hint, Buffer& out, std::optional<std::uint64_t> limit);

}  // namespace detail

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
    // `out` then holds what was read. `out` is core::Bytes, std::string or
    // another buffer with their reserve, resize, data, size and capacity
    // (an answer's bytes, for one).
    template <class Buffer>
    IoStatus read_into(Buffer& out, std::optional<std::uint64_t> limit = std::nullopt) {
        return detail::read_all(fd_.get(), size(), out, limit);
    }

  private:
    RegularFile(core::UniqueFd fd, const struct stat& status)
        : fd_(std::move(fd)), status_(status) {}

    core::UniqueFd fd_;
    struct stat status_ {};
};

// The whole file (see RegularFile::open and read_into).
IoResult<core::Bytes> read_regular_file(const std::filesystem::path& path,
                                        std::optional<std::uint64_t> limit = std::nullopt);
// The same, as a raw answer's bytes: read straight into the memory the answer
// goes out from when the call running on this thread lends some
// (ipc::AnswerBytes), so that a large file is not copied once more.
IoResult<ipc::AnswerBytes> read_regular_answer(const std::filesystem::path& path,
                                               std::optional<std::uint64_t> limit = std::nullopt);
// The same, as text (its bytes unchecked).
IoResult<std::string> read_regular_text(const std::filesystem::path& path,
                                        std::optional<std::uint64_t> limit = std::nullopt,
                                        Links links = Links::follow);

namespace detail {

// Reserves `size` bytes; a large buffer is got ready for filling first
// (core/huge_pages.hpp): a 50 MiB document read into fresh memory would
// otherwise take several times as long as reading the file.
template <class Buffer>
void reserve_large(Buffer& out, std::size_t size) {
    out.reserve(size);
    // Nothing of the reserved space beyond the kept bytes has been touched
    // yet (or it is reused memory, which the call leaves as it is).
    core::prepare_large_fill(out.data() + out.size(), out.capacity() - out.size());
}

template <class Buffer>
IoStatus read_all(int fd, std::uint64_t size_hint, Buffer& out,
                  std::optional<std::uint64_t> limit) {
    const std::size_t start = out.size();
    // At most one byte past the limit is ever asked for: enough to tell a
    // file that grew beyond it, never more memory than the caller allows.
    const std::uint64_t most = limit ? *limit + 1 : UINT64_MAX;
    std::size_t hint = static_cast<std::size_t>(std::min(size_hint, most));
    // One byte more than the size, so a file that has not grown ends at the
    // first short read without another allocation.
    std::size_t room = limit ? std::min<std::uint64_t>(hint + 1, most) : hint + 1;
    reserve_large(out, start + room);
    out.resize(start + room);
    std::size_t used = start;
    // A large file not in the page cache comes past it, as far as it can
    // (direct_io.hpp); the loop below reads whatever is left.
    used += read_direct(fd, size_hint, reinterpret_cast<std::uint8_t*>(out.data()) + used,
                        std::min<std::uint64_t>(out.size() - used, most));
    for (;;) {
        const std::uint64_t taken = used - start;
        if (taken >= most) break;
        if (used == out.size()) {
            std::size_t grow = std::max<std::size_t>(out.size() / 2, 65536);
            grow = static_cast<std::size_t>(std::min<std::uint64_t>(grow, most - taken));
            out.resize(out.size() + grow);
        }
        std::size_t want = out.size() - used;
        ssize_t n = ::read(fd, reinterpret_cast<char*>(out.data()) + used, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            out.resize(used);
            return fail_errno(code);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    if (limit && used - start > *limit)
        return std::unexpected(IoError::of_kind(ErrorKind::FileTooLarge));
    return {};
}

}  // namespace detail
}  // namespace file_io
