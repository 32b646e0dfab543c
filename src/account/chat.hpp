// The backend's AI chat: frames on the page's channel, the table of running
// chats, and the chat task itself.
//
// A chat sends, in order, either one "failed" frame alone, or "open", any
// number of "sse" and then "done" or "failed". A cancelled chat, or one whose
// frame could not be delivered, simply stops; once `Chats::cancel` has
// returned, that chat sends nothing more.
//
// Chat tasks run on the task pool and block their thread while the stream
// lasts. `Chats::cancel` never waits on the network, so it may run on the main
// thread (chat_cancel is a synchronous command).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "account/checks.hpp"
#include "account/failure.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ipc/request.hpp"

namespace account {

struct ChatFrame {
    enum class Kind { open, sse, failed, done };
    Kind kind = Kind::open;
    std::string data;  // sse
    Failure failure;   // failed

    static ChatFrame open() { return {Kind::open, {}, {}}; }
    static ChatFrame sse(std::string text) { return {Kind::sse, std::move(text), {}}; }
    static ChatFrame failed(Failure f) { return {Kind::failed, {}, std::move(f)}; }
    static ChatFrame done() { return {Kind::done, {}, {}}; }

    // One compact object, "kind" first.
    core::Json to_json() const;
};

// The running chats by number. Thread-safe; the table's lock is only held to
// insert or remove one entry.
class Chats {
  public:
    // What a chat task holds of its entry: its frames go through `send`.
    class Entry {
      public:
        // Sends unless the chat was cancelled; false when not sent.
        bool send(const std::stop_token& stop, const ipc::Channel& channel,
                  const core::Json& frame);

      private:
        friend class Chats;
        std::mutex send_mutex_;
        core::TaskHandle handle_;
    };

    // The next chat number: 1 for the first chat of the run, then 2, …
    // (wrapping).
    std::uint32_t take_number() { return next_.fetch_add(1); }

    // Starts `run` on `pool` as chat `number`. The table's lock is held while
    // the task starts, so a chat that ends at once still finds its entry.
    void start(std::uint32_t number, core::TaskPool& pool,
               std::function<void(std::stop_token, Entry&)> run);

    // Stops chat `id`: removes its entry and cancels it. Unknown: nothing.
    void cancel(std::uint32_t id);

    // Called by a chat task that ended by itself.
    void finished(std::uint32_t id);

  private:
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Entry>> running_;
    std::atomic<std::uint32_t> next_{1};
};

// Starts a chat for `owner` with the page's `body`, its frames going to
// `channel`; answers the chat number. The session and owner are checked
// before a number is taken.
core::Result<std::uint32_t> start_chat(Module& account, core::TaskPool& pool,
                                       std::string_view owner, std::string body,
                                       ipc::Channel channel);

}  // namespace account
