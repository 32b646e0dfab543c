// The native-to-page road of one web view: channel messages and events queued
// from any thread and handed to the page in the order they were sent, in
// batches of one script call each on the main thread.
//
// Each page load has its own link. When a new load starts, the old link
// closes: its queued messages are dropped and later sends fail, so a command
// streaming to a page that has gone learns it at its next send.
//
// Large raw answers travel the same road: WebKit hands a scheme answer to
// the page in 8 KiB pieces, one message each, which halves the throughput of
// a plain loopback HTTP answer; the same bytes as Base64 text in a few
// script calls of several megabytes arrive at least as fast. The page bridge
// decodes them into one buffer and resolves the call with it.
//
// No GTK here: the window shell gives the queue a function that runs a script
// in the web view; tests give it one that records the script.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipc/request.hpp"

namespace shell {

// The page-side function every batch calls with an array of [channel, message].
inline constexpr const char* kDeliverFunction = "__sorrelDeliver";
// The page-side function that takes a piece of a large answer:
// (id, total size, offset, Base64 text).
inline constexpr const char* kBytesFunction = "__sorrelBytes";
// Raw answers from this size on go to the page as Base64 pieces.
inline constexpr std::size_t kBulkAnswerBytes = 1u << 20;

class PageQueue;

class PageLink final : public ipc::ChannelSink {
  public:
    PageLink(std::shared_ptr<PageQueue> queue, std::uint64_t generation)
        : queue_(std::move(queue)), generation_(generation) {}

    // Queues the message for the page. False when this page load is over.
    // Any thread.
    bool send(std::uint32_t id, const ipc::Json& message) override;
    // How many messages were queued on channel `id` of this page load.
    std::uint64_t sent(std::uint32_t id) const;
    // Queues `bytes` for the page as the large answer `id`, in pieces. False
    // when this page load is over. Any thread (the encoding runs on it).
    bool send_bytes(std::uint64_t id, std::span<const std::uint8_t> bytes);

  private:
    std::shared_ptr<PageQueue> queue_;
    const std::uint64_t generation_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::uint64_t> sent_;
};

class PageQueue : public std::enable_shared_from_this<PageQueue> {
  public:
    // Runs `script` in the page. Main thread.
    using Evaluate = std::function<void(const std::string& script)>;
    // Schedules work on the main thread.
    using Post = std::function<void(std::function<void()>)>;

    static std::shared_ptr<PageQueue> create(Evaluate evaluate, Post post);

    // A page load starts: the current link closes and a new one opens.
    std::shared_ptr<PageLink> begin_load();
    // The link of the current page load (null before the first load).
    std::shared_ptr<PageLink> current() const;
    // The view is going away: every link closes and nothing more is run.
    void close();

    // Used by PageLink: false when `generation` is not the current load. A
    // message is "[channel,json]"; a statement is run as it is.
    enum class Kind { message, statement };
    bool enqueue(std::uint64_t generation, std::string item, Kind kind = Kind::message);

  private:
    PageQueue(Evaluate evaluate, Post post)
        : evaluate_(std::move(evaluate)), post_(std::move(post)) {}
    void flush();

    Evaluate evaluate_;
    Post post_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    bool closed_ = false;
    bool flush_scheduled_ = false;
    std::deque<std::pair<Kind, std::string>> items_;
    std::shared_ptr<PageLink> current_;
};

}  // namespace shell
