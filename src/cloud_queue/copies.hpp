// What becomes of a queued version besides a plain commit: saved as a
// conflict copy (a new cloud document that takes over the local line of
// edits), kept as a cloud-retry draft when its cloud document was deleted,
// or put back into the queue from such a draft.
//
// Queue file work only, no network: the blocking pool or a command task.
// remember_copy and move_to_copy run under the caller's lock_files();
// complete_deleted and enqueue_recovered take it themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/pb.hpp"
#include "cloud_queue/store.hpp"

namespace recovery {
class Drafts;
}

namespace cloud_queue {

// The conflict copy chosen for one attempt to deliver a version: the copy's
// cloud id, its name, and the queued version whose content it receives.
struct CopyAttempt {
    std::string id;
    std::string name;
    std::string version;

    bool operator==(const CopyAttempt&) const = default;
};

// A later attempt after `previous` failed: keep its copy id (the content was
// missing in storage) or take a fresh one (the copy id was taken or gone).
struct CopyRetry {
    CopyAttempt previous;
    bool keep_id = false;
};

// Chooses the conflict copy of `record` and stores it on the current record.
// Copy fields already stored are kept (a retry may replace the id and resets
// the copy version); otherwise the copy is named `copy_name` (fitted to the
// cloud's limit) with the id derived from the version. Nothing when the
// record no longer stands for `record.version`; 400 "invalid cloud file"
// for a name that ends up empty or holds '/', '\\' or NUL.
core::Result<std::optional<CopyAttempt>> remember_copy(const fs::path& root, const Pending& record,
                                                       std::string_view copy_name,
                                                       const std::optional<CopyRetry>& retry);

// After the copy `copy` was committed with the content of `copied_version`:
// the copy gets its own record (pending with a newer version queued
// meanwhile, else finished at the copy's revision), the document's record is
// finished and points at the copy, and the copied content goes. 400 "invalid
// cloud file" for a copy id that cannot name a record.
core::Status move_to_copy(const fs::path& root, const Pending& record,
                          std::string_view copied_version, const account::pb::CloudFile& copy);

// The cloud document of `record` was deleted: keeps `bytes` as a cloud-retry
// draft of `account`, then finishes the version without a commit. 500 with
// the draft store's text when the draft cannot be kept (the queue is left
// as it was).
core::Status complete_deleted(const fs::path& root, recovery::Drafts& drafts,
                              const fs::path& sessions, std::string_view account,
                              const Pending& record, std::span<const std::uint8_t> bytes,
                              std::stop_token stop);

// Queues the content of a cloud-retry draft of document `id` (made from
// cloud revision `revision`, whose content had `base_hash`) under the
// draft's own `version`. True when the queue holds it now (or did already);
// false when the queue does not take it: an id, version, name or size
// outside the rules, no record and no revision, a document that moved to a
// copy, or a record whose content is not the draft's base.
core::Result<bool> enqueue_recovered(const fs::path& root, std::string_view id,
                                     std::int64_t revision, std::string_view name,
                                     std::string_view base_hash, std::string_view version,
                                     std::span<const std::uint8_t> bytes, std::stop_token stop);

}  // namespace cloud_queue
