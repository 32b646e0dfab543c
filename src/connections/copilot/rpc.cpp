/*
 * Speaks JSON-RPC with the runtime over two descriptors, each message framed by a Content-Length
 * header. The client and its reader thread share one Shared object. call() registers an id in
 * `pending`, writes the request and waits until the reader fills that slot; the reader also sorts
 * session.event notifications into the queue of the matching Subscription, where next() picks them
 * up. A broken connection is final: waiting requests fail with the first reason and subscriptions
 * end. The functions after the client wrap runtime methods in call(), so they block until the
 * answer, a stop request or a break.
 */
#include "connections/copilot/rpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace connections::copilot {

using Kind = core::Error::Kind;

// The largest header section before the empty line.
constexpr std::size_t kMaxHeader = 8192;

// Queue between the reader thread, which appends, and next(), which removes. `mutex` guards
// `events` and `ended`; `session_id` and `owner` are set before the state is shared and stay as
// they are. `owner` is weak, as is the client's entry for this state, so neither keeps the other
// alive.
struct Subscription::State {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Event> events;
    bool ended = false;
    std::string session_id;
    std::weak_ptr<RpcClient::Shared> owner;
};

// Held by the client and by its reader thread, so it outlives a client that is destroyed on the
// reader. `mutex` guards the fields after it. Where both mutexes are needed, `write_mutex` is
// taken first; taking it while holding `mutex` could deadlock.
struct RpcClient::Shared {
    core::UniqueFd to_runtime;
    core::UniqueFd from_runtime;
    core::UniqueFd wake;  // readable once the client is let go

    // Apart from `mutex`, so that the reader can go on delivering answers and events while a
    // writer waits for room.
    std::mutex write_mutex;

    std::mutex mutex;
    std::condition_variable_any answered;
    bool broken = false;
    std::string broken_text;
    std::int64_t next_id = 1;
    // An entry without a value is still waiting. One with a value is answered or failed, and stays
    // until its own call() takes it out.
    std::map<std::int64_t, std::optional<RpcResult<core::Json>>> pending;
    std::map<std::string, std::weak_ptr<Subscription::State>> sessions;

    // Called with the client mutex released, so that no state's mutex is taken inside it. Events
    // already queued are left for next() to hand out.
    void end_subscriptions(std::map<std::string, std::weak_ptr<Subscription::State>> all) {
        for (auto& [id, weak] : all) {
            if (auto state = weak.lock()) {
                {
                    std::lock_guard lock(state->mutex);
                    state->ended = true;
                }
                state->changed.notify_all();
            }
        }
    }

    // Marks the connection broken: every waiting request fails with `text`
    // and every subscription ends. The first reason stays.
    void break_connection(const std::string& text) {
        std::map<std::string, std::weak_ptr<Subscription::State>> all;
        {
            std::lock_guard lock(mutex);
            if (broken) return;
            broken = true;
            broken_text = text;
            // Answers that have arrived are kept; only empty slots get the error. The entries stay
            // in the map because each waiting call() holds a reference to its slot.
            for (auto& [id, answer] : pending)
                if (!answer) answer = std::unexpected(core::Error::make(Kind::network, text));
            // Emptying the map under the lock means that each subscription is ended once, outside
            // it. A later subscribe() sees `broken` and starts out ended.
            all.swap(sessions);
        }
        answered.notify_all();
        end_subscriptions(std::move(all));
    }

    // Writes one framed message whole, or breaks the connection: a message
    // cut short would corrupt every later one.
    bool write_message(const core::Json& message, std::stop_token stop) {
        std::string body = core::dump_json(message);
        // The length counts the bytes of the body: `{}` goes out as `Content-Length: 2`, an empty
        // line and those two bytes.
        std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // Held for the whole frame, waits included, since a second writer getting in between would
        // mix two messages.
        std::lock_guard lock(write_mutex);
        {
            std::lock_guard state(mutex);
            if (broken) return false;
        }
        // Lets a stop request interrupt the poll below, which has no timeout. It is declared
        // before the callback, so it is still open while the callback can run.
        core::UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        std::stop_callback on_stop(stop, [&] {
            const std::uint64_t one = 1;
            if (stopped) (void)!::write(stopped.get(), &one, sizeof one);
        });
        std::size_t written = 0;
        while (written < frame.size()) {
            // Before the first byte the stream still stands between two messages, so a cancelled
            // request leaves the connection usable. After it, the rest of the frame would be
            // missing and the connection has to go.
            if (stop.stop_requested()) {
                if (written > 0) break_connection("request cancelled");
                return false;
            }
            ssize_t put = ::write(to_runtime.get(), frame.data() + written, frame.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            // No room at the moment: sleep until there is some, a stop is requested or the client
            // is let go. The stop itself is handled at the head of the loop.
            if (put < 0 && errno == EAGAIN) {
                pollfd fds[3] = {{to_runtime.get(), POLLOUT, 0},
                                 {stopped.get(), POLLIN, 0},
                                 {wake.get(), POLLIN, 0}};
                // An interrupted poll is no failure: `revents` is still zero, so the loop simply
                // tries the write again.
                if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
                    break_connection("write: " + core::os_reason(errno));
                    return false;
                }
                if (fds[2].revents) {
                    break_connection("connection closed");
                    return false;
                }
                continue;
            }
            // A write that returns 0 sets no errno, so EIO stands in as the reason.
            break_connection("write: " + core::os_reason(put < 0 ? errno : EIO));
            return false;
        }
        return true;
    }

    // Files an answer in the slot of its request. `error` wins over `result` if both are there,
    // and an answer with neither counts as a null result. Ids that are not integers are dropped,
    // since call() hands out only integers.
    void deliver_answer(const core::Json& message) {
        const auto& id = message["id"];
        if (!id.is_number_integer()) return;
        RpcResult<core::Json> outcome;
        if (message.contains("error")) {
            const auto& error = message["error"];
            std::string text;
            if (error.is_object() && error.contains("message") && error["message"].is_string())
                text = error["message"].get<std::string>();
            // With no usable message the code is shown, or the whole error value if there is no
            // code: `{"code": -32601}` reads as `error -32601`.
            if (text.empty())
                text = "error " + (error.is_object() && error.contains("code")
                                       ? core::dump_json(error["code"])
                                       : core::dump_json(error));
            outcome = std::unexpected(core::Error::make(Kind::reply, std::move(text)));
        } else {
            outcome = message.contains("result") ? message["result"] : core::Json();
        }
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(id.get<std::int64_t>());
            // An answer nobody waits for any more (its request was given up).
            if (it == pending.end() || it->second) return;
            it->second = std::move(outcome);
        }
        // All waiting calls share this condition, so all are woken; each checks its own slot and
        // sleeps on if that is still empty.
        answered.notify_all();
    }

    // Queues one session event. A malformed event, or one for a session nobody subscribed to, is
    // dropped without breaking the connection.
    void deliver_event(const core::Json& params) {
        if (!params.is_object() || !params.contains("sessionId") ||
            !params["sessionId"].is_string() || !params.contains("event") ||
            !params["event"].is_object())
            return;
        const auto& event = params["event"];
        if (!event.contains("type") || !event["type"].is_string()) return;
        std::shared_ptr<Subscription::State> state;
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(params["sessionId"].get<std::string>());
            // The shared pointer keeps the state alive once the client mutex is released, even if
            // its Subscription goes away in the meantime.
            if (it != sessions.end()) state = it->second.lock();
        }
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            state->events.push_back({event["type"].get<std::string>(), event.contains("data")
                                                                           ? event["data"]
                                                                           : core::Json::object()});
        }
        state->changed.notify_all();
    }

    // A `method` marks a request or a notification, told apart by a non-null `id`; without a
    // method, an `id` marks an answer. This runs on the reader thread, so time spent here holds up
    // every later message.
    void dispatch(const core::Json& message) {
        if (message.contains("method")) {
            if (!message.contains("id") || message["id"].is_null()) {
                if (message["method"] == "session.event" && message.contains("params"))
                    deliver_event(message["params"]);
                return;
            }
            // A request of the runtime: nothing here serves it, and it must
            // not wait for ever.
            core::Json reply = {{"jsonrpc", "2.0"},
                                {"id", message["id"]},
                                {"error", {{"code", -32601}, {"message", "Method not found"}}}};
            // The result needs no check: with an empty stop token, a failed write means that the
            // connection is already broken.
            write_message(reply, {});
            return;
        }
        if (message.contains("id")) deliver_answer(message);
    }

    // Parses framed messages out of `buffer`; false on a broken frame.
    bool take_messages(std::string& buffer) {
        // One read can bring several messages or only part of one, so this goes on until no
        // complete message is left and keeps the rest in `buffer` for the next read.
        for (;;) {
            std::size_t end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                // The empty line may just not have arrived yet, but past the limit the wait ends,
                // so a header without an end cannot grow the buffer for ever.
                if (buffer.size() > kMaxHeader) {
                    break_connection("malformed message header");
                    return false;
                }
                return true;
            }
            if (end > kMaxHeader) {
                break_connection("malformed message header");
                return false;
            }
            std::optional<std::size_t> length;
            std::string_view header(buffer.data(), end);
            // Fields other than the length are skipped, but each line needs a colon. Names are
            // compared in lower case, and if the length is given twice the last one counts.
            while (!header.empty()) {
                std::size_t line_end = header.find("\r\n");
                std::string_view line = header.substr(0, line_end);
                header = line_end == std::string_view::npos ? std::string_view{}
                                                            : header.substr(line_end + 2);
                std::size_t colon = line.find(':');
                if (colon == std::string_view::npos) {
                    break_connection("malformed message header");
                    return false;
                }
                std::string name(line.substr(0, colon));
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (name != "content-length") continue;
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
                // Twelve digits at most keep the sum below from overflowing a 64-bit size_t; the
                // real size limit is checked once the header is read.
                if (value.empty() || value.size() > 12) {
                    break_connection("malformed message header");
                    return false;
                }
                std::size_t n = 0;
                for (char c : value) {
                    if (c < '0' || c > '9') {
                        break_connection("malformed message header");
                        return false;
                    }
                    n = n * 10 + static_cast<std::size_t>(c - '0');
                }
                length = n;
            }
            if (!length) {
                break_connection("malformed message header");
                return false;
            }
            if (*length > kMaxMessage) {
                break_connection("message too large");
                return false;
            }
            // For `Content-Length: 2`, the empty line and `{}`, `end` is 17, the body starts at 21
            // and 23 bytes are needed. With fewer, nothing is consumed and the header is parsed
            // again after the next read.
            if (buffer.size() < end + 4 + *length) return true;
            auto message = core::parse_json(std::string_view(buffer).substr(end + 4, *length));
            // The parser reads straight from the buffer, so the bytes may go only after it is
            // done.
            buffer.erase(0, end + 4 + *length);
            // A JSON array, and so a JSON-RPC batch, is refused here like unreadable JSON.
            if (!message || !message->is_object()) {
                break_connection("malformed JSON message");
                return false;
            }
            dispatch(*message);
        }
    }

    // Body of the reader thread. Each way out leaves the connection broken, so no call() or next()
    // goes on waiting for a thread that has ended.
    void read_loop() {
        std::string buffer;
        std::vector<char> chunk(65536);
        for (;;) {
            pollfd fds[2] = {{from_runtime.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break_connection("read: " + core::os_reason(errno));
                return;
            }
            // Looked at before the data, so letting go of the client ends the loop even while
            // messages keep coming in.
            if (fds[1].revents) {
                break_connection("connection closed");
                return;
            }
            // Poll has reported something on this descriptor, so the read returns at once even in
            // blocking mode: with data, with 0 at the end of the stream, or with an error.
            ssize_t got = ::read(from_runtime.get(), chunk.data(), chunk.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) {
                break_connection("read: " + core::os_reason(errno));
                return;
            }
            if (got == 0) {
                break_connection("connection closed by the runtime");
                return;
            }
            buffer.append(chunk.data(), static_cast<std::size_t>(got));
            if (!take_messages(buffer)) return;
        }
    }
};

Subscription::Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Gives up the old session before taking over the other's state. The moved-from pointer is empty,
// so the other's destructor then does nothing.
Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        unsubscribe();
        state_ = std::move(other.state_);
    }
    return *this;
}

Subscription::~Subscription() {
    unsubscribe();
}

void Subscription::unsubscribe() {
    if (!state_) return;
    if (auto owner = state_->owner.lock()) {
        std::lock_guard lock(owner->mutex);
        auto it = owner->sessions.find(state_->session_id);
        // A newer subscription to the same session replaces the map entry. The comparison keeps
        // the end of the older one from removing the newer.
        if (it != owner->sessions.end() && it->second.lock() == state_) owner->sessions.erase(it);
    }
    state_.reset();
}

// Queued events come before every other outcome: they are still handed out after a stop, a passed
// deadline or the end of the connection, and `ended` is reported only once the queue is empty. A
// subscription without a state is ended at once.
Subscription::Next Subscription::next(
    std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!state_) return {Got::ended, {}};
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->events.empty() || state_->ended; };
    if (deadline) {
        // False means no event and no end; whether the stop or the deadline cut the wait short is
        // read from the token.
        if (!state_->changed.wait_until(lock, stop, *deadline, ready))
            return {stop.stop_requested() ? Got::stopped : Got::timed_out, {}};
    } else if (!state_->changed.wait(lock, stop, ready)) {
        return {Got::stopped, {}};
    }
    if (!state_->events.empty()) {
        Event event = std::move(state_->events.front());
        state_->events.pop_front();
        return {Got::event, std::move(event)};
    }
    return {Got::ended, {}};
}

RpcClient::RpcClient(core::UniqueFd to_runtime, core::UniqueFd from_runtime)
    : shared_(std::make_shared<Shared>()) {
    shared_->to_runtime = std::move(to_runtime);
    shared_->from_runtime = std::move(from_runtime);
    // The reader polls `wake`, so it has to exist before the thread starts. Non-blocking writes
    // matter as much: in blocking mode a full pipe would hold write() where neither a stop nor
    // `wake` could reach it.
    shared_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ::fcntl(shared_->to_runtime.get(), F_SETFL,
            ::fcntl(shared_->to_runtime.get(), F_GETFL) | O_NONBLOCK);
    // The thread captures the shared state and not the client, since it may run on after the
    // client is gone.
    reader_ = std::thread([shared = shared_] { shared->read_loop(); });
}

// The value written to `wake` is not read back, so the eventfd stays readable and reaches the
// reader and a writer waiting for room alike.
RpcClient::~RpcClient() {
    const std::uint64_t one = 1;
    (void)!::write(shared_->wake.get(), &one, sizeof one);
    if (!reader_.joinable()) return;
    // Let go on its own reader: that thread ends by itself once it sees the
    // wake-up, and a thread cannot join itself.
    if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
    else
        reader_.join();
}

bool RpcClient::broken() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->broken;
}

// Sends one request and blocks until its answer, a stop request or a break. It must not run on the
// reader thread, which would then wait for an answer only it can deliver.
RpcResult<core::Json> RpcClient::call(std::string_view method, core::Json params,
                                      std::stop_token stop) {
    std::int64_t id;
    {
        // The slot is registered before the write because the answer can arrive before
        // write_message() returns, and an answer without a slot is dropped.
        std::lock_guard lock(shared_->mutex);
        if (shared_->broken) return core::fail(Kind::network, shared_->broken_text);
        id = shared_->next_id++;
        shared_->pending.emplace(id, std::nullopt);
    }
    auto give_up = [&](core::Error error) -> RpcResult<core::Json> {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.erase(id);
        return std::unexpected(std::move(error));
    };
    core::Json message = {{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", std::string(method)},
                          {"params", std::move(params)}};
    // A failed write is either a break, reported with its stored reason, or a stop before the
    // first byte, which leaves the connection working.
    if (!shared_->write_message(message, stop)) {
        std::lock_guard lock(shared_->mutex);
        core::Error error = core::Error::make(
            Kind::network, shared_->broken ? shared_->broken_text : "request cancelled");
        shared_->pending.erase(id);
        return std::unexpected(std::move(error));
    }
    std::unique_lock lock(shared_->mutex);
    // References into a std::map survive inserts and erases of other entries, and this entry is
    // erased only by this call. The slot may already be filled, in which case the wait returns at
    // once.
    auto& slot = shared_->pending[id];
    if (!shared_->answered.wait(lock, stop, [&] { return slot.has_value(); })) {
        // give_up() locks the same mutex, so it has to be released first. An answer that slips in
        // between is discarded with the slot.
        lock.unlock();
        return give_up(core::Error::make(Kind::network, "request cancelled"));
    }
    auto outcome = std::move(*slot);
    shared_->pending.erase(id);
    return outcome;
}

// Events are queued only from here on, and earlier ones are lost, so subscribe before sending the
// message whose events are wanted.
Subscription RpcClient::subscribe(const std::string& session_id) {
    auto state = std::make_shared<Subscription::State>();
    state->session_id = session_id;
    state->owner = shared_;
    std::lock_guard lock(shared_->mutex);
    if (shared_->broken)
        state->ended = true;
    else
        shared_->sessions[session_id] = state;
    return Subscription(state);
}

// Sends `connect` and then `ping`, stopping at the first failure. A ping answer without an integer
// protocolVersion is a reply error.
RpcResult<void> handshake(RpcClient& client, std::stop_token stop) {
    auto connected = client.call("connect", core::Json::object(), stop);
    if (!connected) return std::unexpected(connected.error());
    auto pong = client.call("ping", core::Json::object(), stop);
    if (!pong) return std::unexpected(pong.error());
    if (!pong->is_object() || !pong->contains("protocolVersion") ||
        !(*pong)["protocolVersion"].is_number_integer())
        return core::fail(Kind::reply, "unsupported protocol version");
    return {};
}

// Returns the session id that the runtime chose; the other session calls need it. The reasoning
// effort is left out when unset, so the runtime decides.
RpcResult<std::string> create_session(RpcClient& client, const SessionConfig& config,
                                      std::stop_token stop) {
    core::Json params = core::Json::object();
    params["model"] = config.model;
    params["systemMessage"] = {{"mode", "replace"}, {"content", config.system}};
    params["tools"] = config.tools;
    // Always sent, also empty: without it the runtime would offer its own
    // built-in tools (shell, file edits).
    params["availableTools"] = config.available_tools;
    if (config.reasoning_effort) params["reasoningEffort"] = *config.reasoning_effort;
    auto created = client.call("session.create", std::move(params), stop);
    if (!created) return std::unexpected(created.error());
    if (!created->is_object() || !created->contains("sessionId") ||
        !(*created)["sessionId"].is_string())
        return core::fail(Kind::reply, "session.create answered no session id");
    return (*created)["sessionId"].get<std::string>();
}

// Success means only that the runtime answered the request, whose result is not looked at; session
// events arrive through a Subscription.
RpcResult<void> send_message(RpcClient& client, const std::string& session_id,
                             const std::string& prompt, const core::Json& attachments,
                             std::stop_token stop) {
    core::Json params = {{"sessionId", session_id}, {"prompt", prompt}};
    if (attachments.is_array() && !attachments.empty()) params["attachments"] = attachments;
    auto sent = client.call("session.send", std::move(params), stop);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

// False means that the runtime answered without `success` being exactly true; an error means that
// the request itself failed.
RpcResult<bool> handle_pending_tool_call(RpcClient& client, const std::string& session_id,
                                         const std::string& request_id, core::Json result,
                                         std::stop_token stop) {
    core::Json params = {
        {"sessionId", session_id}, {"requestId", request_id}, {"result", std::move(result)}};
    auto handled = client.call("session.tools.handlePendingToolCall", std::move(params), stop);
    if (!handled) return std::unexpected(handled.error());
    return handled->is_object() && handled->contains("success") && (*handled)["success"] == true;
}

// Each step runs whatever the one before it returned, so a failed abort does not keep the session
// from being deleted. On a broken connection the calls return at once.
void release_session(RpcClient& client, const std::string& session_id, std::stop_token stop) {
    for (const char* method : {"session.abort", "session.detach", "session.delete"})
        (void)client.call(method, {{"sessionId", session_id}}, stop);
}

}  // namespace connections::copilot
