#include "core/stop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace core {

StopWake::StopWake(std::stop_token stop)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(stop), [fd = fd_.get()] {
          const std::uint64_t one = 1;
          if (fd >= 0) (void)!::write(fd, &one, sizeof one);
      }) {}

std::optional<StopMutex::Guard> StopMutex::lock(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    if (!freed_.wait(guard, std::move(stop), [&] { return !held_; })) return std::nullopt;
    held_ = true;
    return Guard(*this);
}

void StopMutex::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    // One waiter is enough: one that gives up on its stop at the same moment
    // still sees the lock free and takes it, so the wake is never lost.
    freed_.notify_one();
}

}  // namespace core
