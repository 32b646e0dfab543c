// Copilot sessions: opening one for a chat request, and keeping one that
// waits for the page's tool results (parked) until the request carrying
// exactly those results takes it back. A session nobody holds any more is
// released in the background (abort, detach, delete); a parked one that is
// not taken back within the expiry is released too. Both happen in the
// background pool of the module's bridge, which keeps the parked list.
//
// Thread-safe: the parked list is behind one mutex, held only to sweep and
// edit it, never across a call to the runtime.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "connections/copilot/plan.hpp"
#include "connections/copilot/rpc.hpp"
#include "connections/copilot/runtime.hpp"

namespace connections::copilot {

// The guard over one open session; dropping it releases the session in
// `background`, which must outlive it.
class Live {
  public:
    Live(std::shared_ptr<Runtime> runtime, std::string session, Subscription events,
         core::TaskPool& background);
    Live(Live&&) noexcept = default;
    Live& operator=(Live&&) noexcept;
    Live(const Live&) = delete;
    ~Live();

    const std::string& session() const { return *session_; }
    Runtime& runtime() const { return *runtime_; }
    Subscription& events() { return events_; }

  private:
    void release();
    std::optional<std::string> session_;
    std::shared_ptr<Runtime> runtime_;
    Subscription events_;
    core::TaskPool* background_;
};

struct Parked {
    Live live;
    std::map<std::string, std::string> pending;  // tool-call id -> the runtime's request id
    std::chrono::steady_clock::time_point parked_at;
};

void park(Bridge& bridge, Parked entry);
// The oldest parked session waiting for exactly these tool calls, taken out.
std::optional<Parked> unpark(Bridge& bridge, const std::vector<std::string>& ids);
// Releases every parked session.
void release_parked(Bridge& bridge);

// Opens a session for the plan and sends its prompt.
RpcResult<Live> open(Bridge& bridge, const std::shared_ptr<Runtime>& runtime, const Plan& plan,
                     std::stop_token stop);

}  // namespace connections::copilot
