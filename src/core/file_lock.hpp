// An exclusive advisory lock (flock(2)) on a lock file, shared by every
// running copy of the program that uses the same file. The lock lasts as long
// as the FileLock lives; the descriptor is close-on-exec, so a child process
// started while it is held never keeps it.
//
// Any thread; a waiting acquire blocks its caller, so call it off the main
// thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stop_token>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace core {

class FileLock {
  public:
    // Opens `path` for reading and writing (created with `mode` before the
    // umask when missing, never truncated) and waits, without a time limit,
    // for the exclusive lock. The wait ends when `stop` is requested: the
    // error then has the code ECANCELED. Other failures carry their errno.
    static Result<FileLock> acquire(const std::filesystem::path& path, std::stop_token stop,
                                    mode_t mode = 0600);
    // The same without waiting: nothing when another holder has the lock.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                       mode_t mode = 0600);

    // Whether another holder has the lock of an existing file. A missing or
    // unopenable file, or a lock this probe could take (it lets go at once),
    // answers false; nothing is created.
    static bool held_elsewhere(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    int fd() const { return fd_.get(); }
    // Lets go of the lock early (closing the file releases it).
    void release() { fd_.reset(); }

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace core
