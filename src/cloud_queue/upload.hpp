// Delivering queued versions to the account's cloud (cloud_queue_upload) and
// putting cloud-retry drafts back into the queue (cloud_queue_recover).
//
// An upload stores the version's content in object storage and commits it
// as the document's next cloud revision under an optimistic revision check.
// When the cloud refuses, the version is committed again on a head that only
// moved, becomes a conflict-copy document, goes to the backup service (a
// legacy document), or is kept as a cloud-retry draft (a document deleted in
// the cloud). Every failure leaves the version queued.
//
// Locks, in this order: the account's lock (shared for an upload, alone for
// recovery), the document's mutex (and a conflict copy's), ".queue.lock"
// for each short record step only. Backend calls and transfers run under the
// session watch: a session that ends meanwhile answers 409 "account
// changed" and nothing local changes after that. Command tasks only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "account/checks.hpp"
#include "cloud_queue/store.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"

namespace recovery {
class Drafts;
}

namespace cloud_queue {

// What an upload did.
struct Upload {
    enum class State { uploaded, unchanged, skipped, conflict, deleted };
    State state = State::skipped;
    // The committed document ("uploaded"; none when the backup service took
    // a legacy document) or the conflict copy ("conflict").
    std::optional<account::pb::CloudFile> file;
};

// {"state":…} with "file" second for "uploaded" (null when none) and
// "conflict".
core::Json to_json(const Upload& upload);

// What the cloud commands use of the application.
struct CloudHost {
    account::Module& account;
    recovery::Drafts& drafts;
    core::TaskPool& blocking;
    std::filesystem::path data_dir;
    Locks& locks;  // the queue locks every queue command shares
};

// A document of the earlier per-device backups that was never committed:
// an id of 64 lowercase hex digits and base revision 0.
bool legacy_document(const Pending& record);

// One CommitCloudFile; an expected revision of 0 asks for a new document.
core::Result<account::pb::CloudFile> commit(account::Module& account, std::string_view token,
                                            std::string_view owner, std::string_view id,
                                            std::string_view file_id, std::string_view name,
                                            std::int64_t expected_revision, std::stop_token stop);

// The account's cloud file `id`, paging through ListCloudFiles; none when no
// page has it, or when a page's cursor does not sort after the one sent.
core::Result<std::optional<account::pb::CloudFile>> head_of(account::Module& account,
                                                            std::string_view token,
                                                            std::string_view owner,
                                                            std::string_view id,
                                                            std::stop_token stop);

// The command cloud_queue_upload: delivers `version` of document `id`.
// `head_sha256` is the content digest of the cloud head the page knows
// (empty: none); `copy_name` names a conflict copy (empty: no copy, the
// refusal is answered).
core::Result<Upload> upload(const CloudHost& host, std::string_view owner, std::string_view id,
                            std::string_view version, std::string_view head_sha256,
                            std::string_view copy_name, std::stop_token stop);

// The command cloud_queue_recover: with the account's lock alone (after
// running uploads of the account), queues the owner's cloud retries that
// carry a base hash while the session stays the one checked.
core::Status recover(const CloudHost& host, std::string_view owner, std::stop_token stop);

void register_cloud_commands(ipc::Registry& registry, CloudHost host);

}  // namespace cloud_queue
