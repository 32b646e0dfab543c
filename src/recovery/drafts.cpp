/*
 * Holds a process's claim on draft folders as one file lock per id in locks_, and remembers in
 * written_ which of those drafts go away on quit or reload. An id enters locks_ through reserve
 * and only then written_ through mark_written; forget takes it out of both. The deletion paths
 * take the page lock first, then the tree lock, then the set mutexes for short steps, and no set
 * mutex is held while a folder is removed. Quit and reload share discard_written and differ in
 * when they change the page state.
 */
#include "recovery/drafts.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "core/hex_ids.hpp"
#include "core/runtime.hpp"
#include "file_io/io_error.hpp"
#include "file_io/json_store.hpp"

namespace recovery {

namespace fs = std::filesystem;

namespace {

std::string os_text(int code) {
    return file_io::IoError::os(code).plain_text();
}

// The system's own text of a lock failure.
std::string lock_text(const core::Error& error) {
    return file_io::IoError::from(error).plain_text();
}

}  // namespace

core::Result<TreeLock> lock_root(const fs::path& sessions) {
    std::error_code ec;
    // The lock file lives inside this folder, so the folder has to exist first; one that exists
    // already is no error.
    fs::create_directories(sessions, ec);
    if (ec) return core::fail(os_text(ec.value()));
    auto lock = core::FileLock::acquire(sessions / kTreeLockName, core::current_stop_token(), 0666);
    if (!lock) return core::fail(lock_text(lock.error()));
    return std::move(*lock);
}

Drafts::Drafts(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

core::Result<fs::path> Drafts::sessions() const {
    auto sessions = file_io::app_data_file(data_dir_, kSessionsName);
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    return std::move(*sessions);
}

bool Drafts::owns(std::string_view id) const {
    std::lock_guard guard(locks_mutex_);
    return locks_.contains(id);
}

core::Result<void> Drafts::reserve(const fs::path& folder, std::string_view id) {
    // Held from the lookup to the emplace, so two threads cannot both find the id free and go on
    // to lock it.
    std::lock_guard guard(locks_mutex_);
    if (locks_.contains(id)) return core::fail(std::string(kChangedText));
    auto lock = core::FileLock::try_acquire(folder / kOwnerLockName, 0666);
    if (!lock) return core::fail(lock_text(lock.error()));
    // The result has two layers: an error means the lock could not be tried, an empty value means
    // somebody else holds it.
    if (!*lock) return core::fail(std::string(kChangedText));
    locks_.emplace(std::string(id), std::move(**lock));
    return {};
}

void Drafts::forget(std::string_view id) {
    {
        // written_ is cleared first and the mutexes are not nested. Between the two steps another
        // thread sees the id as owned but no longer written, not the reverse.
        std::lock_guard guard(written_mutex_);
        if (auto it = written_.find(id); it != written_.end()) written_.erase(it);
    }
    std::lock_guard guard(locks_mutex_);
    if (auto it = locks_.find(id); it != locks_.end()) locks_.erase(it);
}

core::Result<void> Drafts::mark_written(std::string_view id) {
    // The ownership test and the insert use different mutexes, so the pair is not one atomic step;
    // the page lock held around draft work keeps the id owned in between.
    if (!owns(id)) return core::fail(std::string(kChangedText));
    std::lock_guard guard(written_mutex_);
    written_.emplace(id);
    return {};
}

IdSet Drafts::written() const {
    std::lock_guard guard(written_mutex_);
    return written_;
}

IdSet Drafts::owned() const {
    std::lock_guard guard(locks_mutex_);
    IdSet ids;
    for (const auto& [id, file] : locks_) ids.insert(id);
    return ids;
}

bool Drafts::locked_elsewhere(const fs::path& folder, std::string_view id) const {
    // The own id is tested first, because flock ties a lock to an open file: a probe through a
    // second descriptor could take this process's own lock for a stranger's.
    return !owns(id) && core::FileLock::held_elsewhere(folder / kOwnerLockName);
}

core::Result<void> Drafts::delete_owned(const fs::path& folder, std::string_view id) {
    // Has to be read before forget, which erases the mark.
    bool was_written = written().contains(id);
    forget(id);
    std::error_code ec;
    // remove_all removes a link itself, never what it points to.
    fs::remove_all(folder, ec);
    // A folder that is already gone counts as deleted.
    if (!ec || ec.value() == ENOENT) return {};
    // Only a written draft is taken back; one that was merely reserved stays released. If the lock
    // cannot be had again, the draft stays forgotten and the removal error is still answered.
    if (was_written && reserve(folder, id)) (void)mark_written(id);
    return core::fail(os_text(ec.value()));
}

core::Result<Snapshot> Drafts::checked_snapshot(const fs::path& folder, std::string_view expected) {
    auto snapshot = read_snapshot(folder);
    // The version is computed from the bytes just read, so the snapshot returned is the one
    // compared, even if the files change afterwards.
    if (!snapshot || version_of(*snapshot) != expected)
        return core::fail(std::string(kChangedText));
    return snapshot;
}

core::Result<Snapshot> Drafts::reserve_snapshot(const fs::path& folder, std::string_view id,
                                                std::string_view expected) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return core::fail(std::string(kChangedText));
    if (auto reserved = reserve(folder, id); !reserved)
        return std::unexpected(std::move(reserved.error()));
    // Compared only once the lock is held: checked earlier, the draft could still be taken and
    // changed by another process before the reservation.
    auto snapshot = checked_snapshot(folder, expected);
    if (!snapshot) forget(id);
    return snapshot;
}

core::Result<void> Drafts::discard_written(const fs::path& sessions) {
    // A copy, because delete_owned erases ids from written_ while the loop runs.
    IdSet ids = written();
    // Leaves before lock_root, which would create the sessions folder and might wait for other
    // processes.
    if (ids.empty()) return {};
    auto tree = lock_root(sessions);
    if (!tree) return std::unexpected(std::move(tree.error()));
    core::Result<void> first;
    for (const std::string& id : ids) {
        auto folder = existing_dir(sessions, id);
        core::Result<void> deleted = folder ? delete_owned(*folder, id)
                                            : core::Result<void>(std::unexpected(folder.error()));
        // first starts as success and is replaced once: if the second and third of three ids fail,
        // the second's text is answered.
        if (!deleted && first) first = std::move(deleted);
    }
    return first;
}

void Drafts::delete_written_in(const fs::path& sessions) {
    PageLock page = lock_page();
    // Set before the deletion and kept even when that fails, unlike in prepare_reload_in.
    page.set(PageState::Quitting);
    (void)discard_written(sessions);
}

core::Result<void> Drafts::prepare_reload_in(const fs::path& sessions) {
    PageLock page = lock_page();
    if (page.state() != PageState::Open) return core::fail(std::string(kChangedText));
    // A failed deletion leaves the page Open, so drafts can still be written and the reload asked
    // for again.
    if (auto discarded = discard_written(sessions); !discarded) return discarded;
    page.set(PageState::Reloading);
    return {};
}

void Drafts::forget_written() {
    PageLock page = lock_page();
    {
        std::lock_guard guard(written_mutex_);
        written_.clear();
    }
    // Takes the locks out of the map so that they are released after locks_mutex_ is free, yet
    // still under the page lock, which was declared earlier and so is destroyed later.
    std::map<std::string, core::FileLock, std::less<>> released;
    {
        std::lock_guard guard(locks_mutex_);
        released.swap(locks_);
    }
    // Quitting is left alone, so a page load during shutdown does not turn writing on again.
    if (page.state() == PageState::Reloading) page.set(PageState::Open);
}

void Drafts::delete_written() {
    auto folder = sessions();
    if (folder) delete_written_in(*folder);
}

void Drafts::migrate_cloud_retries(const fs::path& sessions) {
    std::error_code ec;
    // Opened before lock_root, so a missing sessions folder ends the work here instead of being
    // created.
    fs::directory_iterator entries(sessions, ec);
    if (ec) return;
    auto tree = lock_root(sessions);
    if (!tree) return;
    const fs::path cloud = cloud_tree(sessions);
    for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) break;
        std::string name = entries->path().filename().string();
        if (!core::is_hex_id(name)) continue;
        fs::path folder = entries->path();
        std::error_code probe;
        if (!fs::is_regular_file(folder / kCloudOwnerName, probe)) continue;
        // Looks at the entry itself, so even a dangling link of that name blocks the move, as does
        // a status that cannot be read.
        if (fs::symlink_status(cloud / name, probe).type() != fs::file_type::not_found) continue;
        if (owns(name) || locked_elsewhere(folder, name)) continue;
        std::error_code moved;
        // Done per draft, so the cloud tree appears only when there is something to move.
        fs::create_directories(cloud, moved);
        if (!moved) fs::rename(folder, cloud / name, moved);
        if (moved) {
            std::string line = std::string(kMigrateFailedText) + os_text(moved.value()) + "\n";
            std::fputs(line.c_str(), stderr);
        }
    }
}

}  // namespace recovery
