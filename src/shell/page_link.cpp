#include "shell/page_link.hpp"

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

std::shared_ptr<PageQueue> PageQueue::create(Evaluate evaluate, Post post) {
    return std::shared_ptr<PageQueue>(new PageQueue(std::move(evaluate), std::move(post)));
}

std::shared_ptr<PageLink> PageQueue::begin_load() {
    std::lock_guard lock(mutex_);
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
    current_.reset();
}

bool PageQueue::enqueue(std::uint64_t generation, std::string item) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || generation != generation_) return false;
        items_.push_back(std::move(item));
        schedule = !flush_scheduled_;
        flush_scheduled_ = true;
    }
    if (schedule) post_([self = shared_from_this()] { self->flush(); });
    return true;
}

void PageQueue::flush() {
    std::vector<std::string> items;
    {
        std::lock_guard lock(mutex_);
        flush_scheduled_ = false;
        if (closed_) return;
        items.swap(items_);
    }
    if (items.empty()) return;
    std::size_t size = 64;
    for (const auto& item : items) size += item.size() + 1;
    std::string script;
    script.reserve(size);
    script += kDeliverFunction;
    script += "([";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) script += ',';
        script += items[i];
    }
    script += "]);";
    evaluate_(script);
}

}  // namespace shell
