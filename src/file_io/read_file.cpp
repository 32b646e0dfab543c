#include "file_io/read_file.hpp"

#include <fcntl.h>

#include <cerrno>

namespace file_io {
namespace {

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

IoResult<core::Bytes> read_regular_file(const std::filesystem::path& path,
                                        std::optional<std::uint64_t> limit) {
    return read_whole<core::Bytes>(path, limit, Links::follow);
}

IoResult<ipc::AnswerBytes> read_regular_answer(const std::filesystem::path& path,
                                               std::optional<std::uint64_t> limit) {
    return read_whole<ipc::AnswerBytes>(path, limit, Links::follow);
}

IoResult<std::string> read_regular_text(const std::filesystem::path& path,
                                        std::optional<std::uint64_t> limit, Links links) {
    return read_whole<std::string>(path, limit, links);
}

}  // namespace file_io
