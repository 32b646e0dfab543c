// Who owns which draft, and what the page is doing. A draft belongs to the
// process holding the flock on its "owner.lock": a second running copy of
// the program never shows, reads or deletes it, and when the owner dies the
// kernel releases the lock and the draft becomes a leftover that the next
// start offers back.
//
// One Drafts per process, built with the App and its data folder; the shell
// calls its hooks on page load, reload, quit and update install. Its three
// states each have a mutex. The page-state lock is held for the whole of a
// draft write, read, delete, claim, release and the lifecycle hooks, so the
// draft work of the process is serialised; the tree lock ".recovery.lock"
// comes after it and serialises folder changes across processes; the owned
// and written sets are taken after both, for short steps only. Account checks
// run outside all of them.
//
// Threads: any. Operations block on the file system and on the tree lock
// (which waits for other processes); the hooks run on the shell's thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/file_lock.hpp"
#include "recovery/store.hpp"

namespace recovery {

inline constexpr std::string_view kWritingOffText =
    "앱을 끝내거나 창을 다시 불러오는 동안에는 복구본을 쓰지 않습니다";
inline constexpr std::string_view kMigrateFailedText = "클라우드 복구본을 옮기지 못했습니다: ";

// Open: normal. Reloading: the window is about to reload (writes, reads and
// claims refused until the next page load). Quitting: the program is ending;
// never left.
enum class PageState { Open, Reloading, Quitting };

using IdSet = std::set<std::string, std::less<>>;

// The held tree lock; released when it goes.
using TreeLock = core::FileLock;

// Creates the sessions folder when missing and takes ".recovery.lock",
// waiting for other processes (a stop of the calling task ends the wait).
core::Result<TreeLock> lock_root(const std::filesystem::path& sessions);

class Drafts {
  public:
    explicit Drafts(std::filesystem::path data_dir);
    Drafts(const Drafts&) = delete;
    Drafts& operator=(const Drafts&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    // The sessions tree of the data folder, or the resolver's text.
    core::Result<std::filesystem::path> sessions() const;

    // The page-state lock, held by the caller for its whole operation.
    class PageLock {
      public:
        PageState state() const { return *state_; }
        void set(PageState state) { *state_ = state; }

      private:
        friend class Drafts;
        PageLock(std::mutex& mutex, PageState& state) : lock_(mutex), state_(&state) {}
        std::unique_lock<std::mutex> lock_;
        PageState* state_;
    };
    PageLock lock_page() { return PageLock(page_mutex_, page_state_); }

    // Ownership of single drafts.
    bool owns(std::string_view id) const;
    // Takes "owner.lock" in `folder` (which must exist) without waiting; the
    // changed-draft text when this process owns the id already or another
    // holder has the lock.
    core::Result<void> reserve(const std::filesystem::path& folder, std::string_view id);
    // Drops the id from both sets and releases its lock; the files stay.
    void forget(std::string_view id);
    // Marks an owned draft as written by this process (deleted on quit and
    // before a reload); the changed-draft text when it is not owned.
    core::Result<void> mark_written(std::string_view id);
    IdSet written() const;
    IdSet owned() const;
    // True when another holder (another process) has the draft's lock.
    bool locked_elsewhere(const std::filesystem::path& folder, std::string_view id) const;
    // Forgets the draft and removes its folder without following links. A
    // written draft whose removal fails stays owned and written, so the next
    // quit or reload tries again.
    core::Result<void> delete_owned(const std::filesystem::path& folder, std::string_view id);

    // The document of the draft when its version is `expected`; the
    // changed-draft text otherwise (the read failure's own text is dropped).
    static core::Result<Snapshot> checked_snapshot(const std::filesystem::path& folder,
                                                   std::string_view expected);
    // Reserves a leftover and reads it, giving the reservation back when its
    // version is not `expected`.
    core::Result<Snapshot> reserve_snapshot(const std::filesystem::path& folder,
                                            std::string_view id, std::string_view expected);

    // Deletes every draft this process wrote, under the tree lock; the first
    // failure is answered after all were tried. The caller holds the page lock.
    core::Result<void> discard_written(const std::filesystem::path& sessions);
    // Sets Quitting and deletes this process's written drafts.
    void delete_written_in(const std::filesystem::path& sessions);
    // Deletes the written drafts and sets Reloading; the changed-draft text
    // unless the state is Open.
    core::Result<void> prepare_reload_in(const std::filesystem::path& sessions);

    // Hook: a page load starts in window "main". Releases every draft this
    // process owns without deleting any, and ends a prepared reload.
    void forget_written();
    // Hook: the program quits or installs an update. Deletes the drafts this
    // process wrote and stops draft writing for good.
    void delete_written();

    // Moves sessions-tree drafts that carry "cloud-owner" into the cloud
    // tree, unless owned by anyone or in the way of an existing cloud draft.
    // Never fails; a failed move prints one line to standard error.
    void migrate_cloud_retries(const std::filesystem::path& sessions);

  private:
    std::filesystem::path data_dir_;
    std::mutex page_mutex_;
    PageState page_state_ = PageState::Open;
    mutable std::mutex locks_mutex_;
    std::map<std::string, core::FileLock, std::less<>> locks_;
    mutable std::mutex written_mutex_;
    IdSet written_;
};

}  // namespace recovery
