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

}  // namespace core
