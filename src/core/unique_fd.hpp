// Sole ownership of one file descriptor: it is closed when the owner goes out
// of scope or is given another one.
#pragma once

#include <unistd.h>

#include <utility>

namespace core {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes `fd` as it is; a negative value (a failed open) owns nothing.
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and takes `fd`. Close errors carry
    // nothing a caller could act on: data that mattered was synced before,
    // and the descriptor is gone either way.
    void reset(int fd = -1) {
        int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }

  private:
    int fd_ = -1;
};

}  // namespace core
