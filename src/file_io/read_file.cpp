#include "file_io/read_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace file_io {
namespace {

// Reserves `size` bytes; a large buffer is first offered transparent huge
// pages. Filling tens of megabytes of fresh memory is otherwise dominated by
// one page fault per 4 KiB (a 50 MiB document: 12,800 faults), which makes
// reading a document into memory several times slower than reading the file.
// Where huge pages are off, the advice is ignored.
template <class Buffer>
void reserve_large(Buffer& out, std::size_t size) {
    constexpr std::size_t kLarge = 8 << 20;
    out.reserve(size);
    if (size < kLarge) return;
    // Nothing of the reserved space beyond the kept bytes has been touched
    // yet, so the advice reaches it before the first fault.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
    auto end = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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

template <class Buffer>
IoResult<Buffer> read_whole(const std::filesystem::path& path, std::optional<std::uint64_t> limit,
                            Links links) {
    auto file = RegularFile::open(path, links);
    if (!file) return std::unexpected(std::move(file.error()));
    Buffer out;
    if (auto read = file->read_into(out, limit); !read) return std::unexpected(read.error());
    return out;
}

}  // namespace

IoResult<RegularFile> RegularFile::open(const std::filesystem::path& path, Links links) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(IoError::of_kind(ErrorKind::InvalidInput));
    // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOCTTY: a
    // terminal named by the page must never become ours.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    core::UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), flags));
    } while (!fd && errno == EINTR);
    if (!fd) {
        // O_NOFOLLOW answers ELOOP for a link in the file's place: not a
        // regular file to us, like a FIFO.
        if (errno == ELOOP && links == Links::refuse)
            return std::unexpected(IoError::of_kind(ErrorKind::InvalidInput));
        return fail_errno(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    // Checked on the descriptor, not the path: a link swapped after the
    // open changes nothing.
    // A folder keeps the error reading it has always given (EISDIR).
    if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::of_kind(ErrorKind::InvalidInput));
    return RegularFile(std::move(fd), st);
}

IoStatus RegularFile::read_into(core::Bytes& out, std::optional<std::uint64_t> limit) {
    return read_all(fd_.get(), size(), out, limit);
}

IoStatus RegularFile::read_into(std::string& out, std::optional<std::uint64_t> limit) {
    return read_all(fd_.get(), size(), out, limit);
}

IoResult<core::Bytes> read_regular_file(const std::filesystem::path& path,
                                        std::optional<std::uint64_t> limit) {
    return read_whole<core::Bytes>(path, limit, Links::follow);
}

IoResult<std::string> read_regular_text(const std::filesystem::path& path,
                                        std::optional<std::uint64_t> limit, Links links) {
    return read_whole<std::string>(path, limit, links);
}

}  // namespace file_io
