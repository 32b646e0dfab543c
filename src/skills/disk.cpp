#include "skills/disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "file_io/io_error.hpp"

namespace skills::disk {

namespace fs = std::filesystem;

std::string os_text(int code) {
    return file_io::IoError::os(code).plain_text();
}

std::expected<Listing, int> Listing::open(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(errno);
    return Listing(dir);
}

Listing::Listing(Listing&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

Listing::~Listing() {
    if (dir_) ::closedir(dir_);
}

std::expected<std::optional<std::string>, int> Listing::next() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (!entry) {
            if (errno != 0) return std::unexpected(errno);
            return std::optional<std::string>();
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        return std::optional<std::string>(std::string(name));
    }
}

int Listing::fd() const {
    return ::dirfd(dir_);
}

std::expected<struct stat, int> status(const fs::path& path, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(errno);
    return st;
}

std::expected<std::string, int> real_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::unexpected(errno);
    return std::string(resolved.get());
}

std::expected<std::string, ReadError> read_regular(const fs::path& path, std::size_t limit,
                                                   bool follow) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    core::UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), flags));
    } while (!fd && errno == EINTR);
    if (!fd) {
        // O_NOFOLLOW answers ELOOP for a link in the file's place.
        if (errno == ELOOP && !follow) return std::unexpected(ReadError{ReadFault::not_regular});
        return std::unexpected(ReadError{ReadFault::os, errno});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{ReadFault::os, errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadFault::not_regular});
    // One byte past the limit tells a file that grew since it was measured.
    std::string out;
    out.resize(limit + 1);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{ReadFault::os, errno});
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) return std::unexpected(ReadError{ReadFault::too_large});
    out.resize(done);
    return out;
}

}  // namespace skills::disk
