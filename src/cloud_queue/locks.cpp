/*
 * Builds a shared/exclusive lock for each account from a mutex, two counters and a flag, and hands
 * out holds as guards that release themselves. Work on a document takes the account's lock shared
 * and then the document's mutex, and gives them back in reverse; work on a whole account takes the
 * same lock alone. Locks only finds or makes the slots: its own mutex is let go before anyone
 * waits on a slot, so a long wait for one account does not block the others.
 */
#include "cloud_queue/locks.hpp"

namespace cloud_queue {

bool AccountLock::lock_shared(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    // A waiting removal goes first, so new queue work cannot starve it.
    if (!changed_.wait(guard, stop, [&] { return !writer_ && writers_waiting_ == 0; }))
        return false;
    ++readers_;
    return true;
}

void AccountLock::unlock_shared() {
    {
        std::lock_guard guard(mutex_);
        --readers_;
    }
    // Readers and writers wait on one condition variable with different conditions, so all are
    // woken; a single wake-up could reach a waiter that still cannot go on.
    changed_.notify_all();
}

bool AccountLock::lock(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    ++writers_waiting_;
    // The wait answers with the condition's last value, so a lock that is free is taken even if
    // stop was already requested.
    bool got = changed_.wait(guard, stop, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    if (got) writer_ = true;
    guard.unlock();
    // A writer that gives up may have been all that held new readers back. With one reader inside
    // and one writer waiting, a second reader blocks; when the writer stops, the count falls from
    // 1 to 0 and that reader must be woken to see it.
    if (!got) changed_.notify_all();
    return got;
}

void AccountLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        writer_ = false;
    }
    changed_.notify_all();
}

std::shared_ptr<AccountLock> Locks::account_slot(std::string_view owner) {
    std::lock_guard guard(mutex_);
    auto it = accounts_.find(owner);
    if (it == accounts_.end())
        it = accounts_.emplace(std::string(owner), std::make_shared<AccountLock>()).first;
    return it->second;
}

AccountGuard& AccountGuard::operator=(AccountGuard&& other) noexcept {
    if (this != &other) {
        // The hold already owned is unlocked first; replacing the pointer alone would leave that
        // account locked for good.
        release();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

AccountGuard::~AccountGuard() {
    release();
}

void AccountGuard::release() {
    // A guard that was moved from has a null pointer and releases nothing.
    if (lock_) std::exchange(lock_, nullptr)->unlock();
}

std::optional<AccountGuard> account_lock(Locks& locks, std::string_view owner,
                                         std::stop_token stop) {
    auto lock = locks.account_slot(owner);
    if (!lock->lock(stop)) return std::nullopt;
    return AccountGuard(std::move(lock));
}

std::shared_ptr<DocumentMutex> Locks::document_slot(std::string_view owner, std::string_view id) {
    std::lock_guard guard(mutex_);
    // A new entry starts as a null pointer and is filled under the same guard, so no other caller
    // can see it empty.
    auto [it, added] = documents_.try_emplace(DocumentKey{std::string(owner), std::string(id)});
    if (added) it->second = std::make_shared<DocumentMutex>();
    return it->second;
}

DocumentGuard& DocumentGuard::operator=(DocumentGuard&& other) noexcept {
    if (this != &other) {
        release();
        account_ = std::move(other.account_);
        document_ = std::move(other.document_);
        held_ = std::move(other.held_);
    }
    return *this;
}

DocumentGuard::~DocumentGuard() {
    release();
}

void DocumentGuard::release() {
    // The hold ends while document_ still keeps its mutex alive. The account goes last, so whoever
    // then gets it alone finds no document mutex held through a guard.
    held_.reset();
    document_ = nullptr;
    if (account_) std::exchange(account_, nullptr)->unlock_shared();
}

std::optional<DocumentGuard> document_lock(Locks& locks, std::string_view owner,
                                           std::string_view id, std::stop_token stop) {
    auto account = locks.account_slot(owner);
    if (!account->lock_shared(stop)) return std::nullopt;
    auto document = locks.document_slot(owner, id);
    auto held = document->lock(stop);
    if (!held) {
        // No guard owns the shared hold yet, so it is given back by hand; otherwise a later
        // exclusive wait would never end.
        account->unlock_shared();
        return std::nullopt;
    }
    return DocumentGuard(std::move(account), std::move(document), std::move(*held));
}

core::Result<core::FileLock> lock_queue_folder(const std::filesystem::path& queue,
                                               std::stop_token stop) {
    return core::FileLock::acquire(queue / kQueueLockName, std::move(stop), 0666);
}

}  // namespace cloud_queue
