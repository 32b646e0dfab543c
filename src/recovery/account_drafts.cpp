#include "recovery/account_drafts.hpp"

#include <cstdio>
#include <optional>
#include <system_error>

#include "core/encoding.hpp"
#include "core/hex_ids.hpp"
#include "file_io/frames.hpp"
#include "file_io/replace.hpp"
#include "recovery/leftovers.hpp"

namespace recovery {

namespace fs = std::filesystem;

namespace {

void print_discard_failure(const std::string& text) {
    // One write, so that lines of several threads never interleave.
    std::string line = std::string(kDiscardFailedText) + text + "\n";
    std::fputs(line.c_str(), stderr);
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A retry the account's operations may act on: a trusted header of the
// owner's cloud document, marked as a retry, in a folder the id rule allows.
bool eligible(const LeftoverDraft& draft, std::string_view owner) {
    return draft.cloud && draft.cloud_retry && draft.cloud->owner == owner &&
           core::is_hex_id(draft.id);
}

bool has_base_hash(const LeftoverDraft& draft) {
    return draft.hash && core::is_sha256_hex(*draft.hash);
}

// Whether a retry whose document has no deleted marker goes, given its
// content (this process holds the draft meanwhile).
using Decide = std::function<bool(const LeftoverDraft& draft, const Snapshot& snapshot)>;

enum class Visit { go_on, stop };

// One retry under the page-state lock and the tree lock. A retry of a
// document deleted here always goes; otherwise `decide` says. A retry whose
// version changed since the scan is left alone.
Visit retry_step(Drafts& drafts, const fs::path& sessions, std::string_view owner,
                 const LeftoverDraft& draft, const Decide& decide) {
    Drafts::PageLock page = drafts.lock_page();
    if (page.state() != PageState::Open) return Visit::stop;
    auto tree = lock_root(sessions);
    if (!tree) return Visit::stop;
    const fs::path folder = cloud_tree(sessions) / draft.id;
    const bool marked = exists_no_follow(deleted_marker(sessions, owner, draft.cloud->id));

    if (marked && drafts.owns(draft.id)) {
        if (Drafts::checked_snapshot(folder, draft.version))
            (void)drafts.delete_owned(folder, draft.id);
        return Visit::go_on;
    }
    auto snapshot = drafts.reserve_snapshot(folder, draft.id, draft.version);
    if (!snapshot) return Visit::go_on;
    if (marked || decide(draft, *snapshot)) {
        if (!drafts.delete_owned(folder, draft.id)) drafts.forget(draft.id);
    } else {
        // A leftover again, for the listing or the next call.
        drafts.forget(draft.id);
    }
    return Visit::go_on;
}

void visit_retries(Drafts& drafts, const fs::path& sessions, std::string_view owner,
                   const Decide& decide) {
    const std::optional<std::string> filter{std::string(owner)};
    for (const LeftoverDraft& draft :
         scan_leftovers(drafts, cloud_tree(sessions), IdSet(), filter, true)) {
        if (!eligible(draft, owner)) continue;
        if (retry_step(drafts, sessions, owner, draft, decide) == Visit::stop) return;
    }
}

// The account a draft folder belongs to, as account deletion reads it.
std::optional<std::string> folder_account(const fs::path& folder, bool in_cloud_tree) {
    if (!in_cloud_tree) return cloud_owner(folder);
    auto recorded = protected_owner(folder);
    if (!recorded) return std::nullopt;
    return *recorded;
}

}  // namespace

void discard_deleted_retries(Drafts& drafts, const fs::path& sessions, std::string_view owner,
                             std::string_view id) {
    if (auto tree = lock_root(sessions); !tree) {
        print_discard_failure(tree.error().message);
    } else {
        auto written = file_io::write_atomic_matching(deleted_marker(sessions, owner, id), {});
        if (!written) print_discard_failure(written.error().plain_text());
    }
    drafts.migrate_cloud_retries(sessions);
    visit_retries(drafts, sessions, owner, [id](const LeftoverDraft& draft, const Snapshot&) {
        return has_base_hash(draft) && draft.cloud->id == id;
    });
}

void promote_cloud_retries(Drafts& drafts, const fs::path& sessions, std::string_view owner,
                           const SessionHolds& session_holds, const Requeue& requeue) {
    drafts.migrate_cloud_retries(sessions);
    visit_retries(drafts, sessions, owner,
                  [&](const LeftoverDraft& draft, const Snapshot& snapshot) {
                      if (!has_base_hash(draft) || !session_holds()) return false;
                      return requeue(*draft.cloud, draft.name, *draft.hash, draft.version,
                                     snapshot.document());
                  });
}

void forget_account(Drafts& drafts, const fs::path& sessions, std::string_view owner) {
    Drafts::PageLock page = drafts.lock_page();
    auto tree = lock_root(sessions);
    if (!tree) return;
    for (const fs::path& root : {sessions, cloud_tree(sessions)}) {
        const bool in_cloud_tree = root != sessions;
        std::error_code ec;
        fs::directory_iterator entries(root, ec);
        if (ec) continue;
        for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
            if (ec) break;
            const fs::path& folder = entries->path();
            std::string name = folder.filename().string();
            if (!core::is_valid_utf8(name)) continue;
            std::error_code kind;
            if (entries->symlink_status(kind).type() != fs::file_type::directory) continue;
            auto account = folder_account(folder, in_cloud_tree);
            if (!account || *account != owner) continue;
            if (drafts.locked_elsewhere(folder, name)) continue;
            if (!drafts.owns(name) && !drafts.reserve(folder, name)) continue;
            (void)drafts.delete_owned(folder, name);
        }
    }
}

}  // namespace recovery
