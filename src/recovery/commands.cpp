/*
 * Carries out the page's commands on recovery drafts. A read or delete first checks the account
 * with no lock held, then takes the page lock, then the tree lock, and only then touches the
 * draft's folder. That lock order must stay the same everywhere, or two tasks could block each
 * other. Which drafts this process owns is shared state in Drafts: a request with an expected
 * version reserves the draft, one without it relies on ownership gained earlier.
 */
#include "recovery/commands.hpp"

#include <sys/stat.h>

#include "account/session.hpp"
#include "file_io/grants.hpp"
#include "recovery/leftovers.hpp"
#include "recovery/writing.hpp"

namespace recovery {

namespace fs = std::filesystem;

namespace {

// The tree lock with the folder of `id`; both held for the caller's step.
struct Locked {
    // The folder is only a path, so callers keep the whole struct in a local until their file work
    // is done.
    TreeLock tree;
    fs::path folder;
};

// The folder is looked up after the lock is taken, so another holder of the tree lock cannot
// change it between lookup and use.
core::Result<Locked> lock_draft(const fs::path& sessions, std::string_view id) {
    auto tree = lock_root(sessions);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto folder = existing_dir(sessions, id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return Locked{std::move(*tree), std::move(*folder)};
}

}  // namespace

// With an expected version, the draft is reserved for this process and its content comes from that
// same snapshot. It stays reserved after a successful read, until it is released or deleted.
core::Result<core::Bytes> read_draft(Drafts& drafts, const fs::path& sessions, std::string_view id,
                                     const std::optional<std::string>& expected) {
    Drafts::PageLock page = drafts.lock_page();
    if (page.state() != PageState::Open) return core::fail(std::string(kChangedText));
    auto locked = lock_draft(sessions, id);
    if (!locked) return std::unexpected(std::move(locked.error()));
    const fs::path& folder = locked->folder;
    if (expected) {
        auto snapshot = drafts.reserve_snapshot(folder, id, *expected);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        return std::move(*snapshot).take_document();
    }
    // Without a version there is nothing to compare, so only a draft this process already owns may
    // be read.
    if (!drafts.owns(id)) return core::fail(std::string(kChangedText));
    auto snapshot = read_snapshot(folder);
    if (!snapshot) return core::fail(std::string(kUnreadableText));
    return std::move(*snapshot).take_document();
}

// With an expected version, the draft must still have it, and reserving makes it this process's
// own before delete_owned runs. Without one, an owned draft is deleted, a folder that is already
// gone counts as success, and anything else is refused.
core::Result<void> delete_draft(Drafts& drafts, const fs::path& sessions, std::string_view id,
                                const std::optional<std::string>& expected) {
    // Deleting works in every page state.
    Drafts::PageLock page = drafts.lock_page();
    auto locked = lock_draft(sessions, id);
    if (!locked) return std::unexpected(std::move(locked.error()));
    const fs::path& folder = locked->folder;
    if (expected) {
        auto snapshot = drafts.reserve_snapshot(folder, id, *expected);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        return drafts.delete_owned(folder, id);
    }
    if (drafts.owns(id)) return drafts.delete_owned(folder, id);
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing still counts as present.
    // errno is looked at only after a failed call, and only ENOENT means gone.
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return {};
    return core::fail(std::string(kChangedText));
}

// Checks the account, reads, then checks again. The checks may block on the credential store, so
// they stay outside the locks that read_draft takes and releases itself.
core::Result<core::Bytes> read_recovery_draft(Drafts& drafts, const OwnerCheck& check,
                                              std::string_view id,
                                              const std::optional<std::string>& expected,
                                              const std::optional<std::string>& owner) {
    auto sessions = drafts.sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    SORREL_TRY(check_draft_account(check, *sessions, id, Access::read, owner));
    auto folder = existing_dir(*sessions, id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // check_draft_account passes a draft outside the cloud tree that has no protected owner. Its
    // stored header may still name an account, and that one is compared and checked here.
    if (auto named = cloud_owner(*folder)) {
        if (!owner || *owner != *named) return core::fail(std::string(kChangedText));
        SORREL_TRY(check(*named));
    }
    auto document = read_draft(drafts, *sessions, id, expected);
    if (!document) return document;
    // The account may have changed while the draft was read.
    if (auto again = check_draft_account(check, *sessions, id, Access::read, owner); !again) {
        // The read with an expected version reserved the draft, so a refusal has to give it up
        // again. Without one, the process owned it before the call and keeps it.
        if (expected) drafts.forget(id);
        return std::unexpected(std::move(again.error()));
    }
    return document;
}

core::Result<void> delete_recovery_draft(Drafts& drafts, const OwnerCheck& check,
                                         std::string_view id,
                                         const std::optional<std::string>& expected,
                                         const std::optional<std::string>& owner) {
    auto sessions = drafts.sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    // The expected version goes along because it decides whether the caller must also name the
    // owner.
    SORREL_TRY(check_draft_account(check, *sessions, id, Access::remove, owner, expected));
    return delete_draft(drafts, *sessions, id, expected);
}

// The page lock is held from the state test through mark_written, so the page cannot leave the
// Open state in between.
core::Result<void> claim_recovery_draft(Drafts& drafts, std::string_view id) {
    Drafts::PageLock page = drafts.lock_page();
    if (page.state() != PageState::Open) return core::fail(std::string(kChangedText));
    return drafts.mark_written(id);
}

// No state test here: a draft can be given up in every page state.
void release_recovery_draft(Drafts& drafts, std::string_view id) {
    Drafts::PageLock page = drafts.lock_page();
    drafts.forget(id);
}

core::Result<void> prepare_window_reload(Drafts& drafts) {
    auto sessions = drafts.sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    return drafts.prepare_reload_in(*sessions);
}

// The handlers keep references to the drafts, the grants and the session, so these must outlive
// the registry. check and done are copied into each handler that needs them.
void register_commands(ipc::Registry& registry, Host host) {
    using ipc::Answer;
    using ipc::Runs;
    Drafts& drafts = host.drafts;
    file_io::GrantedPaths& grants = host.grants;
    OwnerCheck check = [&session = host.session, &drafts](std::string_view owner) {
        // The data folder is asked for at each check, not once at registration.
        return check_owner(session, drafts.data_dir(), owner);
    };
    auto done = [](const core::Result<void>& result) {
        return result ? Answer::ok() : Answer::message(result.error());
    };

    registry.add<ipc::Raw>("write_recovery_draft", Runs::task, {""},
                           [&drafts, &grants, check, done](ipc::Raw raw) {
                               const auto body = raw.bytes();
                               // A request without a raw body is answered here, before any draft
                               // is touched.
                               if (!body) return Answer::message(std::string(kNotRawText));
                               return done(write_recovery_draft(drafts, check, grants, *body));
                           });
    registry.add<std::optional<std::string>>(
        "list_recovery_drafts", Runs::task, {"owner"},
        [&drafts, &grants, check](std::optional<std::string> owner) {
            auto listed = list_recovery_drafts(drafts, check, grants, owner);
            if (!listed) return Answer::message(std::move(listed.error()));
            core::Json out = core::Json::array();
            for (const LeftoverDraft& draft : *listed) out.push_back(to_json(draft));
            return Answer::ok(std::move(out));
        });
    // Names and parameters are matched by position. The last two have the same type, so swapping
    // their names would still compile and would pass the owner as the version.
    registry.add<std::string, std::optional<std::string>, std::optional<std::string>>(
        "read_recovery_draft", Runs::task, {"id", "expectedVersion", "owner"},
        [&drafts, check](std::string id, std::optional<std::string> expected,
                         std::optional<std::string> owner) {
            auto document = read_recovery_draft(drafts, check, id, expected, owner);
            if (!document) return Answer::message(std::move(document.error()));
            // The document goes back as raw bytes, not wrapped in JSON.
            return Answer::raw(std::move(*document));
        });
    registry.add<std::string, std::optional<std::string>, std::optional<std::string>>(
        "delete_recovery_draft", Runs::task, {"id", "expectedVersion", "owner"},
        [&drafts, check, done](std::string id, std::optional<std::string> expected,
                               std::optional<std::string> owner) {
            return done(delete_recovery_draft(drafts, check, id, expected, owner));
        });
    registry.add<std::string>(
        "claim_recovery_draft", Runs::task, {"id"},
        [&drafts, done](std::string id) { return done(claim_recovery_draft(drafts, id)); });
    registry.add<std::string>("release_recovery_draft", Runs::task, {"id"},
                              [&drafts](std::string id) {
                                  release_recovery_draft(drafts, id);
                                  // Releasing has no outcome to report, so the answer is ok even
                                  // for a draft this process did not own.
                                  return Answer::ok();
                              });
    registry.add0("prepare_window_reload", Runs::task,
                  [&drafts, done] { return done(prepare_window_reload(drafts)); });
}

}  // namespace recovery
