// The three locks of an account's cloud save queue, always taken in this
// order when more than one is held: the account's lock, then one document's
// mutex, then the queue folder's file lock ".queue.lock".
//
// The account and document locks exclude tasks of this process (all that
// share one Locks); the file
// lock excludes other processes too (and other opens in this one, since a
// flock belongs to the open file). The file lock is held for one
// read-modify-write step only, never across a network call. Every wait ends
// when its stop token is requested. Thread-safe.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/file_lock.hpp"
#include "core/stop.hpp"

namespace cloud_queue {

inline constexpr std::string_view kQueueLockName = ".queue.lock";

class Locks;

// One owner's queue lock. Work on single documents (upload, rename, delete)
// holds it shared; rewriting the owner's whole queue (recovery, account
// deletion) holds it alone. Waits end when `stop` is requested (then the
// answer is false and nothing is held).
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

// The owner's lock held alone. Owned and movable; released when it goes.
class AccountGuard {
  public:
    AccountGuard(AccountGuard&& other) noexcept = default;
    AccountGuard& operator=(AccountGuard&& other) noexcept;
    AccountGuard(const AccountGuard&) = delete;
    AccountGuard& operator=(const AccountGuard&) = delete;
    ~AccountGuard();

  private:
    friend std::optional<AccountGuard> account_lock(Locks&, std::string_view, std::stop_token);
    explicit AccountGuard(std::shared_ptr<AccountLock> lock) : lock_(std::move(lock)) {}
    void release();

    std::shared_ptr<AccountLock> lock_;
};

// One document's mutex.
using DocumentMutex = core::StopMutex;

// The account locks and document mutexes, each made on first use and kept
// as long as this. The program has one (its App builds it), shared by every
// queue command; tests make their own. Thread-safe.
class Locks {
  public:
    // The lock of `owner`.
    std::shared_ptr<AccountLock> account_slot(std::string_view owner);
    // The mutex of document `id` of `owner`.
    std::shared_ptr<DocumentMutex> document_slot(std::string_view owner, std::string_view id);

  private:
    using DocumentKey = std::pair<std::string, std::string>;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<AccountLock>, std::less<>> accounts_;
    std::map<DocumentKey, std::shared_ptr<DocumentMutex>> documents_;
};

// Waits until the owner's lock is free of every other holder and holds it
// alone. Nothing when `stop` was requested first; then nothing is held.
std::optional<AccountGuard> account_lock(Locks& locks, std::string_view owner,
                                         std::stop_token stop);

// A shared hold of the owner's lock plus the document's mutex. Owned and
// movable, so it can travel with the task that holds it; both are released
// (document first) when it goes.
class DocumentGuard {
  public:
    DocumentGuard(DocumentGuard&& other) noexcept = default;
    DocumentGuard& operator=(DocumentGuard&& other) noexcept;
    DocumentGuard(const DocumentGuard&) = delete;
    DocumentGuard& operator=(const DocumentGuard&) = delete;
    ~DocumentGuard();

  private:
    friend std::optional<DocumentGuard> document_lock(Locks&, std::string_view, std::string_view,
                                                      std::stop_token);
    DocumentGuard(std::shared_ptr<AccountLock> account, std::shared_ptr<DocumentMutex> document,
                  core::StopMutex::Guard held)
        : account_(std::move(account)), document_(std::move(document)), held_(std::move(held)) {}
    void release();

    std::shared_ptr<AccountLock> account_;
    std::shared_ptr<DocumentMutex> document_;
    // The document's hold; empty once released.
    std::optional<core::StopMutex::Guard> held_;
};

// Waits for the owner's lock (shared), then for the document's mutex.
// Nothing when `stop` was requested first; then nothing is held.
std::optional<DocumentGuard> document_lock(Locks& locks, std::string_view owner,
                                           std::string_view id, std::stop_token stop);

// Opens (creating it, mode 0666 less the umask) ".queue.lock" in the
// existing folder `queue` and waits for its exclusive lock, as long as
// another holder keeps it or until `stop` is requested (then the error's
// code is ECANCELED). The lock lasts as long as the answer lives.
core::Result<core::FileLock> lock_queue_folder(const std::filesystem::path& queue,
                                               std::stop_token stop);

}  // namespace cloud_queue
