/*
 * Wraps the POSIX calls for listing, inspecting and resolving paths so that errno is captured at
 * once and returned in std::expected. A Listing owns its directory stream from open until its
 * destructor. read_regular goes through file_io instead and translates that layer's errors into
 * core kinds.
 */
#include "skills/disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "file_io/io_error.hpp"
#include "file_io/read_file.hpp"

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

// The source is left with a null stream, so closedir runs once. A moved-from Listing may only be
// destroyed.
Listing::Listing(Listing&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

Listing::~Listing() {
    if (dir_) ::closedir(dir_);
}

std::expected<std::optional<std::string>, int> Listing::next() {
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. A
        // value left from an earlier call would turn a normal end into an error.
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (!entry) {
            if (errno != 0) return std::unexpected(errno);
            return std::optional<std::string>();
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The name is copied because the next readdir may overwrite the entry.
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
    // Given a null buffer, realpath allocates the result with malloc, so it must go back through
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::unexpected(errno);
    return std::string(resolved.get());
}

core::Result<std::string> read_regular(const fs::path& path, std::size_t limit, bool follow) {
    auto text = file_io::read_regular_text(
        path, limit, follow ? file_io::Links::follow : file_io::Links::refuse);
    if (text) return std::move(*text);
    const auto& error = text.error();
    if (error.kind() == file_io::ErrorKind::FileTooLarge)
        return core::fail(core::Error::Kind::too_large, path.native());
    if (error.kind() == file_io::ErrorKind::InvalidInput)
        return core::fail(core::Error::Kind::invalid, path.native());
    // A folder in a file's place is not a file to read, as a FIFO is not.
    int code = error.os_code().value_or(EIO);
    if (code == EISDIR) return core::fail(core::Error::Kind::invalid, path.native());
    return core::fail_os(code, path.native());
}

}  // namespace skills::disk
