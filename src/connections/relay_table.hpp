// The table of running relayed requests (relay.hpp): each request's task by
// its id, so the page can cancel it. Ids start at 1. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/runtime.hpp"

namespace connections {

class RelayTable : public std::enable_shared_from_this<RelayTable> {
  public:
    using Work = std::function<void(std::stop_token)>;
    // Starts `work` as a task of `tasks` and answers its request id. The
    // task keeps the table alive until it has removed its own entry.
    std::uint32_t track(core::TaskPool& tasks, Work work);
    // Stops the request with this id, if it still runs.
    void cancel(std::uint32_t number);

  private:
    std::mutex mutex_;
    std::map<std::uint32_t, core::TaskHandle> requests_;
    std::atomic<std::uint32_t> next_{1};
};

}  // namespace connections
