// The client of the Copilot runtime's JSON-RPC 2.0 protocol, spoken over the
// child's standard streams: each message is a "Content-Length: N" header, an
// empty line, then N bytes of JSON.
//
// One reader thread per connection takes every message the runtime sends:
// answers go to the request that waits for them, session events to the
// queue of their session's subscription, and requests of the runtime are
// answered "method not found" at once (the bridge offers the runtime
// nothing of its own: no permissions, no user input). Writes are serialised.
//
// A broken connection (end of stream, I/O error, a malformed header or JSON
// body, a message over the size cap, a request given up) is told apart from
// an error answer of the runtime: once broken, every waiting and later
// request fails at once and every subscription ends.
//
// Thread-safe. The last owner may let the client go on any thread, its
// reader's included.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"

namespace connections::copilot {

// A failed call: kind network when the connection to the runtime is gone,
// kind reply when the runtime answered with an error.
template <class T>
using RpcResult = core::Result<T>;

// Whether `error` says the connection to the runtime is gone.
inline bool connection_lost(const core::Error& error) {
    return error.kind == core::Error::Kind::network;
}

// The largest message the runtime may send; a longer one breaks the
// connection rather than the program's memory.
inline constexpr std::size_t kMaxMessage = std::size_t{64} << 20;

struct Event {
    std::string type;
    core::Json data;
};

// The event queue of one session. Ends (and stays ended) when the
// connection breaks. Dropping it stops the queueing.
class Subscription {
  public:
    struct State;
    enum class Got { event, ended, timed_out, stopped };
    struct Next {
        Got got;
        Event event;
    };

    Subscription() = default;
    explicit Subscription(std::shared_ptr<State> state);
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    // The next event; waits at most until `deadline` when one is given.
    Next next(std::stop_token stop,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  private:
    void unsubscribe();
    std::shared_ptr<State> state_;
};

class RpcClient {
  public:
    // Takes the write end of the runtime's standard input and the read end
    // of its standard output, and starts the reader.
    RpcClient(core::UniqueFd to_runtime, core::UniqueFd from_runtime);
    ~RpcClient();
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    // Sends a request and waits for its answer: the result value, or an
    // error (a stop request gives the request up, which breaks the
    // connection: its answer could no longer be told from a later one's).
    RpcResult<core::Json> call(std::string_view method, core::Json params, std::stop_token stop);

    // The queue of events of `session_id` from now on.
    Subscription subscribe(const std::string& session_id);

    bool broken() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::thread reader_;
};

// The operations the bridge uses.
struct SessionConfig {
    std::string model;
    std::string system;
    core::Json tools = core::Json::array();  // {name, description, parameters, skipPermission}
    core::Json available_tools = core::Json::array();
    std::optional<std::string> reasoning_effort;
};

// The start-up exchange: "connect", then "ping", whose answer must carry a
// protocol version this client speaks.
RpcResult<void> handshake(RpcClient& client, std::stop_token stop);
// "session.create"; answers the new session's id.
RpcResult<std::string> create_session(RpcClient& client, const SessionConfig& config,
                                      std::stop_token stop);
// "session.send" of a prompt and, when not empty, its blob attachments
// ({"type":"blob","data","mimeType"}).
RpcResult<void> send_message(RpcClient& client, const std::string& session_id,
                             const std::string& prompt, const core::Json& attachments,
                             std::stop_token stop);
// "session.tools.handlePendingToolCall"; answers whether the runtime took
// the result ("success" true).
RpcResult<bool> handle_pending_tool_call(RpcClient& client, const std::string& session_id,
                                         const std::string& request_id, core::Json result,
                                         std::stop_token stop);
// "session.abort", "session.detach", "session.delete", outcomes ignored.
void release_session(RpcClient& client, const std::string& session_id, std::stop_token stop);

}  // namespace connections::copilot
