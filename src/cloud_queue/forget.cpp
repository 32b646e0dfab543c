#include "cloud_queue/forget.hpp"

#include <map>
#include <system_error>

#include "bug_report/report.hpp"
#include "core/file_lock.hpp"
#include "core/log.hpp"
#include "file_io/json_store.hpp"
#include "file_io/segment.hpp"
#include "recovery/account_drafts.hpp"

namespace cloud_queue {

namespace fs = std::filesystem;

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
    changed_.notify_all();
}

bool AccountLock::lock(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    ++writers_waiting_;
    bool got = changed_.wait(guard, stop, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    if (got) writer_ = true;
    guard.unlock();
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

std::shared_ptr<AccountLock> account_lock(std::string_view owner) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<AccountLock>, std::less<>> locks;
    std::lock_guard guard(mutex);
    auto it = locks.find(owner);
    if (it == locks.end())
        it = locks.emplace(std::string(owner), std::make_shared<AccountLock>()).first;
    return it->second;
}

namespace {

constexpr std::string_view kForgetFailed = "지운 계정의 기기 자료를 지우지 못했습니다";
constexpr std::string_view kQueueLockName = ".queue.lock";

core::Status clear_queue_folder(const fs::path& queue, std::stop_token stop) {
    std::error_code ec;
    // Only a real folder is emptied; a link is removed with the owner's
    // folder without following it.
    if (fs::symlink_status(queue, ec).type() != fs::file_type::directory) return {};
    // The queue's file lock, shared with other running copies.
    auto lock = core::FileLock::acquire(queue / kQueueLockName, stop);
    if (!lock) return std::unexpected(lock.error());
    for (fs::directory_iterator it(queue, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == kQueueLockName) continue;
        fs::remove_all(it->path(), ec);
        if (ec) return core::fail(ec.message());
    }
    if (ec) return core::fail(ec.message());
    return {};
}

core::Status remove_owner_data(const fs::path& data_dir, std::string_view owner,
                               std::stop_token stop) {
    if (!file_io::is_safe_segment(owner))
        return core::fail("the account id cannot name a folder: " + std::string(owner));
    SORREL_TRY(recovery::forget_account(data_dir, owner));
    auto accounts = file_io::app_data_file(data_dir, "accounts");
    if (!accounts) return core::fail(accounts.error());
    fs::path folder = *accounts / std::string(owner);
    SORREL_TRY(clear_queue_folder(folder / "backups", stop));
    // The lock file is closed by now; what is left of the folder goes too.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return {};
}

}  // namespace

void forget_account(const fs::path& data_dir, core::TaskPool& blocking, std::string_view owner,
                    std::stop_token stop) {
    auto lock = account_lock(owner);
    if (!lock->lock(stop)) return;

    core::OneShot<core::Status> result;
    auto sender = std::make_shared<core::OneShot<core::Status>::Sender>(result.sender());
    blocking.spawn([data_dir, owner = std::string(owner), sender](std::stop_token task_stop) {
        sender->send(remove_owner_data(data_dir, owner, task_stop));
    });
    auto outcome = result.wait(stop);
    lock->unlock();

    std::string failure;
    if (!outcome)
        failure = "the removal on the blocking pool did not finish";
    else if (!*outcome)
        failure = outcome->error().message;
    if (failure.empty()) return;
    core::log::error("cloud_queue", std::string(kForgetFailed) + ": " + failure);
    bug_report::message(core::log::Level::error, kForgetFailed);
}

}  // namespace cloud_queue
