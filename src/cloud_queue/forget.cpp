#include "cloud_queue/forget.hpp"

#include <system_error>

#include "bug_report/report.hpp"
#include "cloud_queue/blocking.hpp"
#include "core/log.hpp"
#include "file_io/json_store.hpp"
#include "file_io/segment.hpp"
#include "recovery/account_drafts.hpp"

namespace cloud_queue {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kForgetFailed = "지운 계정의 기기 자료를 지우지 못했습니다";

core::Status clear_queue_folder(const fs::path& queue, std::stop_token stop) {
    std::error_code ec;
    // Only a real folder is emptied; a link is removed with the owner's
    // folder without following it.
    if (fs::symlink_status(queue, ec).type() != fs::file_type::directory) return {};
    auto lock = lock_queue_folder(queue, stop);
    if (!lock) return std::unexpected(std::move(lock.error()));
    for (fs::directory_iterator it(queue, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == kQueueLockName) continue;
        fs::remove_all(it->path(), ec);
        if (ec) return core::fail(ec.message());
    }
    if (ec) return core::fail(ec.message());
    return {};
}

core::Status remove_owner_data(const fs::path& data_dir, recovery::Drafts& drafts,
                               std::string_view owner, std::stop_token stop) {
    if (!file_io::is_safe_segment(owner))
        return core::fail("the account id cannot name a folder: " + std::string(owner));
    // The drafts go first; a data folder that cannot be resolved for them is
    // reported at the end, after the queue was still emptied.
    core::Status drafts_removed;
    if (auto sessions = file_io::app_data_file(data_dir, recovery::kSessionsName))
        recovery::forget_account(drafts, *sessions, owner);
    else
        drafts_removed = std::unexpected(sessions.error());
    auto accounts = file_io::app_data_file(data_dir, "accounts");
    if (!accounts) return std::unexpected(accounts.error());
    fs::path folder = *accounts / std::string(owner);
    SORREL_TRY(clear_queue_folder(folder / "backups", stop));
    // The lock file is closed by now; what is left of the folder goes too.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return drafts_removed;
}

}  // namespace

void forget_account(const fs::path& data_dir, recovery::Drafts& drafts, Locks& locks,
                    core::TaskPool& blocking, bug_report::Reporter& reporter,
                    std::string_view owner, std::stop_token stop) {
    auto outcome = blocking_alone(
        locks, owner, blocking, stop,
        [data_dir, &drafts, owner = std::string(owner)](std::stop_token task_stop) -> core::Status {
            return remove_owner_data(data_dir, drafts, owner, task_stop);
        });

    std::string failure = outcome ? std::string() : outcome.error().message;
    if (failure.empty()) return;
    core::log::error("cloud_queue", std::string(kForgetFailed) + ": " + failure);
    reporter.message(core::log::Level::error, kForgetFailed);
}

}  // namespace cloud_queue
