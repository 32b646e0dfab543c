/*
 * Lets writes to one path proceed in the order their turns were taken. OrderedWriters shares one
 * writer per normalized path through weak references; the writer numbers the turns, wait_for
 * blocks until a turn's place is at the head, and finish moves the head on. Each place must be
 * finished, or later ones keep waiting.
 */
#include "file_io/ordered_writer.hpp"

#include "core/path_parts.hpp"
#include "file_io/io_error.hpp"

namespace file_io {
std::shared_ptr<OrderedWriter> OrderedWriters::of(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    std::string key = core::normal_path(path);
    if (auto it = by_path_.find(key); it != by_path_.end()) {
        if (auto writer = it->second.lock()) return writer;
    }
    std::erase_if(by_path_, [](const auto& entry) { return entry.second.expired(); });
    auto writer = std::make_shared<OrderedWriter>();
    by_path_[key] = writer;
    return writer;
}

std::function<OrderedWriter::Turn()> OrderedWriters::taker(const std::filesystem::path& path) {
    // The writer is looked up now and kept alive by the closure.
    return [writer = of(path)] { return writer->take(); };
}

OrderedWriter::Turn OrderedWriter::take() {
    std::lock_guard lock(mutex_);
    return Turn(shared_from_this(), next_place_++);
}

bool OrderedWriter::wait_for(std::uint64_t place, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return head_moved_.wait(lock, stop, [&] { return head_ == place; });
}

void OrderedWriter::finish(std::uint64_t place) {
    {
        std::lock_guard lock(mutex_);
        if (place != head_) {
            // With head_ at 0, finish(1) is only noted; finish(0) then moves the head to 2.
            done_early_.insert(place);
            return;
        }
        ++head_;
        while (done_early_.erase(head_) > 0) ++head_;
    }
    head_moved_.notify_all();
}

std::string write_cancelled_text() {
    return io_error_text(IoError::of_kind(ErrorKind::Interrupted), true);
}

}  // namespace file_io
