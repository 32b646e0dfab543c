// The few file-system steps the skills store takes, on raw descriptors so that
// links are followed only where the store means to follow them. Errors are
// errno values; the store turns them into its system error text. Blocking;
// any thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace skills::disk {

// "{description} (os error {n})" for an errno value.
std::string os_text(int code);

// The failures of the store's operations: the sentence the page shows, a
// message of ours or an errno's text.
inline std::unexpected<core::Error> failed(std::string text) {
    return core::fail(std::move(text));
}
inline std::unexpected<core::Error> failed_os(int code) {
    return core::fail(os_text(code));
}

// An open folder listing. Entries come in the order the system lists them;
// "." and ".." are left out.
class Listing {
  public:
    // ENOENT and the rest come back as the errno of opendir.
    static std::expected<Listing, int> open(const std::filesystem::path& folder);
    Listing(Listing&& other) noexcept;
    Listing& operator=(Listing&&) = delete;
    ~Listing();

    // The next entry's raw name; nothing at the end; an errno when the
    // listing failed.
    std::expected<std::optional<std::string>, int> next();
    // The listing's own descriptor, for *at() calls on its entries.
    int fd() const;

  private:
    explicit Listing(DIR* dir) : dir_(dir) {}
    DIR* dir_;
};

// lstat or stat of `path`.
std::expected<struct stat, int> status(const std::filesystem::path& path, bool follow);

// The path with every link resolved (realpath); it must exist.
std::expected<std::string, int> real_path(const std::filesystem::path& path);

// Reads a regular file whole, at most `limit` bytes. The file is opened
// without blocking (a FIFO or device is refused on the open descriptor, never
// waited on) and, unless `follow` is set, a link in its place is refused.
// Fails with kind too_large past `limit`, kind invalid for anything but a
// regular file, else the system's error (kind os).
core::Result<std::string> read_regular(const std::filesystem::path& path, std::size_t limit,
                                       bool follow);

}  // namespace skills::disk
