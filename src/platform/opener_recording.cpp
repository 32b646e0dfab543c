#include "platform/opener.hpp"

namespace platform {

RecordingOpener::RecordingOpener(Observer observer, std::optional<std::string> failure)
    : observer_(std::move(observer)), failure_(std::move(failure)) {}

std::expected<void, std::string> RecordingOpener::open_url(const std::string& url,
                                                           std::stop_token) {
    return record({Call::Kind::url, url});
}

std::expected<void, std::string> RecordingOpener::open_file(const std::filesystem::path& path,
                                                            std::stop_token) {
    return record({Call::Kind::file, path.native()});
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::expected<void, std::string> RecordingOpener::record(Call call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    if (observer_) observer_(call);
    if (failure_) return std::unexpected(*failure_);
    return {};
}

}  // namespace platform
