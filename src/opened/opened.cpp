#include "opened/opened.hpp"

#include "file_io/path_parts.hpp"

namespace opened {

std::optional<core::Bytes> OpenedFiles::take_held(const std::filesystem::path& path) {
    std::lock_guard lock(held_mutex_);
    auto it = held_.find(file_io::normal_path(path));
    if (it == held_.end()) return std::nullopt;
    core::Bytes bytes = std::move(it->second);
    held_.erase(it);
    return bytes;
}

void OpenedFiles::hold(const std::filesystem::path& path, core::Bytes bytes) {
    std::lock_guard lock(held_mutex_);
    held_.insert_or_assign(file_io::normal_path(path), std::move(bytes));
}

}  // namespace opened
