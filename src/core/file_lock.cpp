#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/runtime.hpp"

namespace core {

namespace {

Result<UniqueFd> open_lock_file(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
    } while (!fd && errno == EINTR);
    if (!fd) {
        int code = errno;
        return fail_os(code, "open " + path.string() + ": " + std::strerror(code));
    }
    return fd;
}

// One attempt: true when taken, false when another holder has it.
Result<bool> try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        int code = errno;
        return fail_os(code, std::string("flock: ") + std::strerror(code));
    }
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::stop_token stop,
                                   mode_t mode) {
    auto fd = open_lock_file(path, mode);
    if (!fd) return std::unexpected(fd.error());
    // flock(2) has no wait that a stop token could end, so the wait polls:
    // quickly at first, for a short hold by another command, then at a
    // slower pace for a long one.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto taken = try_lock(fd->get());
        if (!taken) return std::unexpected(taken.error());
        if (*taken) return FileLock(std::move(*fd));
        if (!sleep_for(stop, pause)) return fail_os(ECANCELED, "the lock wait was stopped");
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path,
                                                      mode_t mode) {
    auto fd = open_lock_file(path, mode);
    if (!fd) return std::unexpected(fd.error());
    auto taken = try_lock(fd->get());
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(std::move(*fd)));
}

bool FileLock::held_elsewhere(const std::filesystem::path& path) {
    UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd) return false;
    auto taken = try_lock(fd.get());
    return taken && !*taken;
}

}  // namespace core
