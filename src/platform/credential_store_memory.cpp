/*
 * Keeps secrets in a map keyed by the pair of service and account, with one mutex held through
 * each call. Failures planned by a test are checked before the map is touched, so a failed call
 * leaves the entries as they were.
 */
#include "platform/credential_store.hpp"

namespace platform {

core::Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service,
                                                                     std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return core::fail(*failure_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

core::Status MemoryCredentialStore::write(std::string_view service, std::string_view account,
                                          std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (failure_) return core::fail(*failure_);
    // Counts only writes that got past the lasting failure above. After fail_write(2, ...) the
    // first write takes the counter to 1 and stores; the second takes it to 0 and fails; later
    // writes skip the countdown.
    if (writes_until_failure_ > 0 && --writes_until_failure_ == 0)
        return core::fail(write_failure_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

core::Status MemoryCredentialStore::erase(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return core::fail(*failure_);
    entries_.erase({std::string(service), std::string(account)});
    return {};
}

void MemoryCredentialStore::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

void MemoryCredentialStore::fail_write(std::size_t nth, std::string text) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier plan that has not come due; 0 cancels it.
    writes_until_failure_ = nth;
    write_failure_ = std::move(text);
}

}  // namespace platform
