// The Copilot bridge's state for one connections module: its time limits and
// clock, the slot of the runtime that serves new requests, the sessions
// parked for tool results, and the pool of its own background work (session
// releases and the expiry timers of parked sessions). connections::Module
// owns one (the program's module is built by App); every part of the bridge
// reaches it through the module, so tests that make their own modules never
// share one.
//
// Thread: any. The slot is taken one at a time (a start holds it up to the
// start limit) and every wait for it honours the stop token; the parked list
// is behind its own mutex, held only to sweep and edit it, never across a
// call to the runtime.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "connections/copilot/runtime.hpp"
#include "connections/copilot/sessions.hpp"
#include "core/runtime.hpp"
#include "core/stop.hpp"

namespace connections::copilot {

class Bridge {
  public:
    Bridge();
    // Releases the parked sessions, then stops and joins the background work
    // (a release still talking to its runtime is cut short; the runtime goes
    // with its last share).
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Tests shorten the times and move the clock.
    void configure(Timing timing);
    Timing timing() const;
    core::TaskPool& background() { return *background_; }

  private:
    friend core::Result<std::shared_ptr<Runtime>> runtime(const Module& module, std::string_view id,
                                                          std::stop_token stop);
    friend void forget_runtime(Bridge& bridge, const std::shared_ptr<Runtime>& handle);
    friend void drop_runtime(Bridge& bridge);
    friend void park(Bridge& bridge, Parked entry);
    friend std::optional<Parked> unpark(Bridge& bridge, const std::vector<std::string>& ids);
    friend void release_parked(Bridge& bridge);

    // Declared first, made first and reset last of all, by hand: the parked
    // sessions release themselves into it as they go.
    std::unique_ptr<core::TaskPool> background_;
    mutable std::mutex config_mutex_;
    Timing timing_;
    // A start holds it for up to the start limit; a cancelled request gives
    // up waiting.
    core::StopMutex slot_lock_;
    std::shared_ptr<Runtime> slot_;  // under slot_lock_
    std::mutex parked_mutex_;
    std::deque<Parked> parked_;
};

}  // namespace connections::copilot
