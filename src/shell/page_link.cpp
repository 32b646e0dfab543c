/*
 * Carries channel messages and large byte answers to the page as script text. A link formats the
 * text on the sender's thread and hands it over with its load number, which the queue accepts only
 * while that load is current. The first item queued posts a flush, which joins waiting items into
 * one script, posts another flush if some are left, and then runs the script. In a send, the
 * link's lock is taken before the queue's.
 */
#include "shell/page_link.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/json.hpp"

namespace shell {

bool PageLink::send(std::uint32_t id, const ipc::Json& message) {
    std::string item = "[" + std::to_string(id) + "," + core::dump_json(message) + "]";
    // Counted under the same lock as the enqueue, so a count read after a
    // send returned includes it.
    std::lock_guard lock(mutex_);
    if (!queue_->enqueue(generation_, std::move(item))) return false;
    ++sent_[id];
    return true;
}

std::uint64_t PageLink::sent(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(id);
    return it == sent_.end() ? 0 : it->second;
}

bool PageLink::send_bytes(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    // Pieces of 6 MiB (8 MiB of text): few script calls, none too large.
    constexpr std::size_t kPiece = 6u << 20;
    const std::string head = std::string(kBytesFunction) + "(" + std::to_string(id) + "," +
                             std::to_string(bytes.size()) + ",";
    std::size_t offset = 0;
    // Runs at least once, so an empty answer still sends one piece, with size 0 and empty text. 13
    // MiB goes as three pieces, at offsets 0, 6 and 12 MiB.
    do {
        std::size_t n = std::min(kPiece, bytes.size() - offset);
        std::string statement = head + std::to_string(offset) + ",'" +
                                core::base64_encode(bytes.subspan(offset, n)) + "');";
        if (!queue_->enqueue(generation_, std::move(statement), PageQueue::Kind::statement))
            return false;
        offset += n;
    } while (offset < bytes.size());
    return true;
}

std::shared_ptr<PageQueue> PageQueue::create(Evaluate evaluate, Post post) {
    return std::shared_ptr<PageQueue>(new PageQueue(std::move(evaluate), std::move(post)));
}

std::shared_ptr<PageLink> PageQueue::begin_load() {
    std::lock_guard lock(mutex_);
    // The number changes and the old items go under one lock, so no late send of the old load can
    // slip in among the new one's.
    ++generation_;
    items_.clear();
    current_ = std::make_shared<PageLink>(shared_from_this(), generation_);
    return current_;
}

std::shared_ptr<PageLink> PageQueue::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void PageQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++generation_;
    items_.clear();
    // The queue holds this link and the link holds the queue; letting go here breaks that cycle.
    current_.reset();
}

bool PageQueue::enqueue(std::uint64_t generation, std::string item, Kind kind) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || generation != generation_) return false;
        items_.emplace_back(kind, std::move(item));
        schedule = !flush_scheduled_;
        flush_scheduled_ = true;
    }
    // Posted outside the queue's lock, and only when no flush is pending. The captured pointer
    // keeps the queue alive until the flush has run.
    if (schedule) post_([self = shared_from_this()] { self->flush(); });
    return true;
}

void PageQueue::flush() {
    // One script per turn of the main loop, of at most a few megabytes, so
    // large answers flow in pieces while the loop keeps turning.
    constexpr std::size_t kScriptBytes = 4u << 20;
    std::string script;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        flush_scheduled_ = false;
        if (closed_) return;
        bool in_batch = false;
        // The size is tested before an item is added, so a script may pass the limit by one whole
        // item. Queued [1,a], [2,b], statement S and [1,c] give
        // __sorrelDeliver([[1,a],[2,b]]);S__sorrelDeliver([[1,c]]);
        while (!items_.empty() && script.size() < kScriptBytes) {
            auto& [kind, item] = items_.front();
            if (kind == Kind::message) {
                script += in_batch ? "," : std::string(kDeliverFunction) + "([";
                in_batch = true;
            } else if (in_batch) {
                script += "]);";
                in_batch = false;
            }
            script += item;
            items_.pop_front();
        }
        if (in_batch) script += "]);";
        more = !items_.empty();
        if (more) flush_scheduled_ = true;
    }
    if (more) post_([self = shared_from_this()] { self->flush(); });
    // Runs without the lock, so other threads can go on queueing meanwhile.
    if (!script.empty()) evaluate_(script);
}

}  // namespace shell
