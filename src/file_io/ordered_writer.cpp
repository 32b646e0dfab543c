#include "file_io/ordered_writer.hpp"

#include <map>

#include "core/path_parts.hpp"
#include "file_io/io_error.hpp"

namespace file_io {
namespace {

// Writers by store path. Entries whose writer nobody holds any more are
// swept as new ones are added, so the map stays as small as the set of
// stores in use.
struct Writers {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<OrderedWriter>> by_path;
};

Writers& writers() {
    static Writers* all = new Writers;  // never destroyed: tasks may outlive statics
    return *all;
}

}  // namespace

std::shared_ptr<OrderedWriter> OrderedWriter::of(const std::filesystem::path& path) {
    Writers& all = writers();
    std::lock_guard lock(all.mutex);
    std::string key = core::normal_path(path);
    if (auto it = all.by_path.find(key); it != all.by_path.end()) {
        if (auto writer = it->second.lock()) return writer;
    }
    std::erase_if(all.by_path, [](const auto& entry) { return entry.second.expired(); });
    auto writer = std::make_shared<OrderedWriter>();
    all.by_path[key] = writer;
    return writer;
}

std::function<OrderedWriter::Turn()> OrderedWriter::taker(const std::filesystem::path& path) {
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
