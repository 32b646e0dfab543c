/*
 * Keeps notifications in memory and answers with preset results, all under one mutex so that
 * threads may call and read at once.
 */
#include "platform/notifier.hpp"

namespace platform {

core::Status RecordingNotifier::show(const std::string& title,
                                                         const std::string& body) {
    std::lock_guard lock(mutex_);
    // A refused notification is not recorded, so shown() holds successes only.
    if (failure_) return core::fail(*failure_);
    shown_.push_back({title, body});
    return {};
}

bool RecordingNotifier::server_answers() {
    std::lock_guard lock(mutex_);
    ++checks_;
    return answers_;
}

std::vector<RecordingNotifier::Shown> RecordingNotifier::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

int RecordingNotifier::checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

}  // namespace platform
