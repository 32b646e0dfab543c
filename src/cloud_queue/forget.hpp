// What account deletion needs of the cloud save queue: the owner's exclusive
// queue lock, and the removal of everything the program keeps on this machine
// for that account.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "core/runtime.hpp"

namespace cloud_queue {

// One owner's queue lock. Queue operations of the owner hold it shared; the
// removal of the owner's data holds it alone. Waits end when `stop` is
// requested (then the answer is false and nothing is held). Thread-safe.
class AccountLock {
  public:
    bool lock_shared(std::stop_token stop);
    void unlock_shared();
    bool lock(std::stop_token stop);
    void unlock();

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t readers_ = 0;
    std::size_t writers_waiting_ = 0;
    bool writer_ = false;
};

// The process-wide lock of `owner`.
std::shared_ptr<AccountLock> account_lock(std::string_view owner);

// Waits for the owner's exclusive lock, then on `blocking` removes the
// owner's cloud-recovery drafts, every entry of the owner's queue folder
// (under the queue's file lock) and last the owner's whole folder under
// "accounts". An owner that is not one safe path segment is refused before
// any path is built. Never fails: a failure is logged and sent to the crash
// reporter. Blocks the calling task until done.
void forget_account(const std::filesystem::path& data_dir, core::TaskPool& blocking,
                    std::string_view owner, std::stop_token stop);

}  // namespace cloud_queue
