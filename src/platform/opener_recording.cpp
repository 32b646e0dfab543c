/*
 * Notes each request instead of opening anything, ignoring the stop token, then tells the observer
 * and answers success or the preset failure.
 */
#include "platform/opener.hpp"

namespace platform {

RecordingOpener::RecordingOpener(Observer observer, std::optional<std::string> failure)
    : observer_(std::move(observer)), failure_(std::move(failure)) {}

core::Status RecordingOpener::open_url(const std::string& url,
                                                           std::stop_token) {
    return record({Call::Kind::url, url});
}

core::Status RecordingOpener::open_file(const std::filesystem::path& path,
                                                            std::stop_token) {
    return record({Call::Kind::file, path.native()});
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

core::Status RecordingOpener::record(Call call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    // Called after the lock is released, so an observer may use calls() without deadlock; it hears
    // of requests that then answer failure too.
    if (observer_) observer_(call);
    if (failure_) return core::fail(*failure_);
    return {};
}

}  // namespace platform
