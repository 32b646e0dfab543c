/*
 * Delivers one queued version to the account's cloud and settles its record by what the backend
 * answers. upload() holds the document's lock throughout, picks up the record and its checked
 * content, and passes both as a Call to transfer(). That sends the content, commits it, and ends
 * in a finished version, a conflict copy or a kept draft. The folder lock is taken for the local
 * steps and released before each backend call. Between the two, the session and the stop token are
 * checked, so a changed account alters nothing local. recover() feeds kept drafts back into the
 * queue.
 */
#include "cloud_queue/upload.hpp"

#include <algorithm>
#include <memory>

#include "account/failure.hpp"
#include "account/json_forms.hpp"
#include "account/storage.hpp"
#include "cloud_queue/blocking.hpp"
#include "cloud_queue/copies.hpp"
#include "cloud_queue/ids.hpp"
#include "cloud_queue/legacy.hpp"
#include "core/hex_ids.hpp"
#include "file_io/json_store.hpp"
#include "recovery/account_drafts.hpp"

namespace cloud_queue {

namespace {

using account::pb::CloudFile;
using State = Upload::State;

// Refusals arrive as the backend's whole status message.
constexpr std::string_view kConflict = "cloud_conflict";
// Has two meanings by place: for the document's own commit the content is kept as a draft, for a
// conflict copy it leads to a second attempt.
constexpr std::string_view kDeleted = "cloud_deleted";
// Handled for copy commits, where it leads to sending the content again. In transfer() it goes
// back to the caller like any other error, and the version stays pending.
constexpr std::string_view kIncomplete = "cloud_upload_incomplete";

// Without a file, the states uploaded and conflict are written with "file" as null by to_json().
Upload answer(State state, std::optional<CloudFile> file = std::nullopt) {
    return Upload{state, std::move(file)};
}

// For lock waits that end without a guard because the command was stopped; nothing has been
// changed by this call at those points.
core::Error cancelled() {
    return core::Error::text("the command was cancelled");
}

// The values one upload keeps from its first steps to its answer.
struct Call {
    // A reference, so the host has to outlive the call. The other values are the upload's own
    // copies: `record` is the state read under the folder lock at the start and is not refreshed,
    // so each later local step compares it with what is stored by then.
    const CloudHost& host;
    std::string token;
    std::string owner;
    std::string id;
    fs::path root;
    Pending record;
    core::Bytes content;
    std::string copy_name;

    account::Module& account() const { return host.account; }
    // Asked with the token the upload began with, after backend calls and before the local changes
    // that follow from them.
    core::Status same_session() const { return host.account.session.same_file_account(token); }
};

// The version's content into object storage under its version id. The
// record's digest goes along: the content was checked against it when it
// was read into memory, and those bytes are the ones sent.
core::Status send_content(const Call& call, std::stop_token stop) {
    // The object is named by record.version even when a conflict copy is being made.
    const Pending& record = call.record;
    return account::upload_file(call.account(), call.owner, record.version, record.name, call.token,
                                call.content, record.sha256, std::move(stop));
}

// Before a local step that follows a backend call: once the session watch
// dropped the call, nothing local changes any more.
core::Status still_running(std::stop_token stop) {
    if (stop.stop_requested()) return std::unexpected(account::account_changed_error());
    return {};
}

// One step under ".queue.lock".
template <class F>
auto under_queue_lock(const Call& call, std::stop_token stop, F step) -> std::invoke_result_t<F&> {
    if (auto running = still_running(stop); !running)
        return std::unexpected(std::move(running.error()));
    auto lock = lock_files(call.root, stop);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return step();
}

core::Result<Upload> finish_uploaded(const Call& call, const CloudFile& file,
                                     std::stop_token stop) {
    auto finished = under_queue_lock(call, stop, [&]() -> core::Status {
        // Finishing and renaming share one hold of the lock, so no other holder sees the committed
        // revision with the old name.
        SORREL_TRY(complete(call.root, call.record, file.revision()));
        if (file.name() != call.record.name)
            SORREL_TRY(
                rename_queued(call.root, call.id, file.name(), file.revision(), file.revision()));
        return {};
    });
    // The cloud holds the revision even when this failed; the record stays
    // pending and the next call finds the head.
    if (!finished) return std::unexpected(std::move(finished.error()));
    return answer(State::uploaded, file);
}

// The content kept as a cloud-retry draft, the version finished.
core::Result<Upload> keep_as_retry(const Call& call, std::stop_token stop) {
    // Resolved first, so that a failure here leaves both the draft and the record untouched.
    auto sessions = file_io::app_data_file(call.host.data_dir, recovery::kSessionsName);
    if (!sessions) return std::unexpected(sessions.error());
    // This step does not go through under_queue_lock(), so it has to make the stop check itself.
    SORREL_TRY(still_running(stop));
    SORREL_TRY(complete_deleted(call.root, call.host.drafts, *sessions, call.owner, call.record,
                                call.content, stop));
    return answer(State::deleted);
}

// Commits the content as a document of its own, with at most two attempts, then moves the local
// record over to it. Reached from transfer() when an earlier call already chose a copy, or from
// resolve_conflict() when the original could not be updated.
core::Result<Upload> commit_copy(const Call& call, std::stop_token stop) {
    const Pending& record = call.record;
    // The content was not sent in this call when an earlier one chose the copy.
    const bool reupload = record.copy_id.has_value();
    SORREL_TRY(call.same_session());

    auto first = under_queue_lock(
        call, stop, [&] { return remember_copy(call.root, record, call.copy_name, std::nullopt); });
    if (!first) return std::unexpected(std::move(first.error()));
    // Nothing to attempt ends the upload as skipped, not as an error.
    if (!*first) return answer(State::skipped);
    CopyAttempt attempt = std::move(**first);

    // The expected revision is 0 and not record.base_revision, because the attempt has its own id
    // and revisions of the original say nothing about it.
    auto file = commit(call.account(), call.token, call.owner, attempt.id, attempt.version,
                       attempt.name, 0, stop);
    if (!file) {
        const std::string& refusal = file.error().message;
        // An incomplete upload says nothing against the copy's id, so it is kept; a conflict or a
        // deletion is tied to the id, so the retry is told not to keep it. This is worked out now
        // because `refusal` points into `file`, which is assigned again below.
        const bool keep_id = refusal == kIncomplete;
        // Other errors, such as a lost connection, end the call without a second attempt.
        if (!keep_id && refusal != kConflict && refusal != kDeleted)
            return std::unexpected(std::move(file.error()));
        auto again = under_queue_lock(call, stop, [&] {
            return remember_copy(call.root, record, call.copy_name, CopyRetry{attempt, keep_id});
        });
        if (!again) return std::unexpected(std::move(again.error()));
        if (!*again) return answer(State::skipped);
        attempt = std::move(**again);
        // Content sent by transfer() in this same call is still there after a conflict or deletion
        // and need not go twice. It is sent again when the backend called it incomplete, or when
        // this call came straight here and has sent nothing yet.
        if (keep_id || reupload) SORREL_TRY(send_content(call, stop));
        // The last attempt: its refusal is the answer.
        file = commit(call.account(), call.token, call.owner, attempt.id, attempt.version,
                      attempt.name, 0, stop);
        if (!file) return std::unexpected(std::move(file.error()));
    }

    SORREL_TRY(call.same_session());
    // Gets the version of the attempt that was committed, which after a retry may differ from the
    // first one.
    auto moved = under_queue_lock(
        call, stop, [&] { return move_to_copy(call.root, record, attempt.version, *file); });
    if (!moved) return std::unexpected(std::move(moved.error()));
    return answer(State::conflict, std::move(*file));
}

// The cloud refused the commit as a conflict and the page named a copy.
core::Result<Upload> resolve_conflict(const Call& call, std::stop_token stop) {
    const Pending& record = call.record;
    auto head = head_of(call.account(), call.token, call.owner, call.id, stop);
    if (!head) return std::unexpected(std::move(head.error()));
    // A document missing from the cloud's list has no head to build on and goes straight to the
    // copy.
    if (*head) {
        const CloudFile& h = **head;
        // The cloud already holds this very content (a commit whose answer
        // was lost, say): the version is delivered, and a copy would only
        // duplicate it.
        if (h.sha256() == record.sha256) {
            SORREL_TRY(call.same_session());
            return finish_uploaded(call, h, stop);
        }
        // The head moved without a change of the content this version was
        // made from (a rename in the cloud): commit again on top of it.
        if (record.base_sha256 && h.sha256() == *record.base_sha256 &&
            h.revision() > record.base_revision) {
            // Takes the head's name instead of the record's, so the rename in the cloud survives;
            // finish_uploaded() then brings it into the local record.
            auto again = commit(call.account(), call.token, call.owner, call.id, record.version,
                                h.name(), h.revision(), stop);
            if (again) {
                SORREL_TRY(call.same_session());
                return finish_uploaded(call, *again, stop);
            }
            // A second conflict means the head moved again in between. That falls through to the
            // copy rather than looping, while other errors are returned.
            if (again.error().message != kConflict)
                return std::unexpected(std::move(again.error()));
        }
    }
    return commit_copy(call, stop);
}

core::Result<Upload> transfer(const Call& call, std::stop_token stop) {
    const Pending& record = call.record;
    // An earlier call already turned this version into a conflict copy.
    if (record.copy_id) return commit_copy(call, stop);

    // The commit refers to the content by version, so the content has to be in storage first.
    SORREL_TRY(send_content(call, stop));
    const bool legacy = legacy_document(record);
    // A legacy document is committed against revision 1 although its record says 0.
    auto committed = commit(call.account(), call.token, call.owner, call.id, record.version,
                            record.name, legacy ? 1 : record.base_revision, stop);
    // Checked before the outcome is looked at, since a refusal can lead to local changes just as a
    // success does.
    SORREL_TRY(call.same_session());
    if (committed) return finish_uploaded(call, *committed, stop);

    const std::string& refusal = committed.error().message;
    // Tested before the legacy branch, so a deleted document of either kind keeps its content as a
    // draft.
    if (refusal == kDeleted) return keep_as_retry(call, stop);
    if (legacy) {
        // For a legacy document a conflict leads to the backup path and not to a copy, whatever
        // copy name the page gave.
        if (refusal != kConflict) return std::unexpected(std::move(committed.error()));
        auto backed_up =
            legacy_backup(call.account(), call.content, call.token, call.owner, record, stop);
        if (!backed_up) return std::unexpected(std::move(backed_up.error()));
        SORREL_TRY(call.same_session());
        // A deleted backup takes nothing: the content stays as a draft
        // rather than go with the finished version.
        if (!*backed_up) return keep_as_retry(call, stop);
        // The backup gives no revision for this document, so the record is finished with its base
        // unchanged, and the answer carries no file.
        auto finished =
            under_queue_lock(call, stop, [&] { return complete(call.root, record, std::nullopt); });
        if (!finished) return std::unexpected(std::move(finished.error()));
        return answer(State::uploaded);
    }
    // Without a copy name the conflict is the caller's to settle: the error goes back, the version
    // stays pending, and a later call can name a copy.
    if (refusal != kConflict || call.copy_name.empty())
        return std::unexpected(std::move(committed.error()));
    return resolve_conflict(call, stop);
}

}  // namespace

core::Json to_json(const Upload& upload) {
    // Indexed by the value of State, so the order must follow the enum. A new state without a name
    // here would read past the end of the array.
    static constexpr std::string_view kNames[] = {"uploaded", "unchanged", "skipped", "conflict",
                                                  "deleted"};
    core::Json json = core::Json::object();
    json["state"] = kNames[static_cast<int>(upload.state)];
    // The key is left out for the other states, so readers can tell "no file belongs here" from a
    // null, which an upload through the legacy backup gives.
    if (upload.state == State::uploaded || upload.state == State::conflict)
        json["file"] = upload.file ? account::to_json(*upload.file) : core::Json(nullptr);
    return json;
}

bool legacy_document(const Pending& record) {
    // An id of 64 lowercase hex digits is the form legacy_id() produces; ids from
    // copy_document_id() contain hyphens and do not match. Once a revision above 0 is recorded,
    // the document is treated like any other.
    return core::is_lower_sha256_hex(record.id) && record.base_revision == 0;
}

// Changes nothing local: each caller settles the record itself. `id` names the document and
// `file_id` the uploaded content, which is how one document gets new content under the same id.
core::Result<CloudFile> commit(account::Module& account, std::string_view token,
                               std::string_view owner, std::string_view id,
                               std::string_view file_id, std::string_view name,
                               std::int64_t expected_revision, std::stop_token stop) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    account::pb::CloudFileMutation mutation;
    mutation.set_owner(std::string(owner));
    mutation.set_id(std::string(id));
    mutation.set_file_id(std::string(file_id));
    mutation.set_name(std::string(name));
    mutation.set_expected_revision(expected_revision);
    auto request = account::with_token(std::move(mutation), token);
    if (!request) return std::unexpected(std::move(request.error()));
    return account::settle_account(account.session, token,
                                   client->commit_cloud_file(*request, std::move(stop)));
}

// Reads the owner's files page by page, starting with an empty cursor, and stops at the first
// match. Reaching the end gives an empty optional, which is a different answer from a failed
// request: the first leads to a copy, the second ends the upload.
core::Result<std::optional<CloudFile>> head_of(account::Module& account, std::string_view token,
                                               std::string_view owner, std::string_view id,
                                               std::stop_token stop) {
    std::string cursor;
    while (true) {
        auto client = account.backend.client();
        if (!client) return std::unexpected(std::move(client.error()));
        account::pb::CloudFileListRequest listing;
        listing.set_owner(std::string(owner));
        listing.set_cursor(cursor);
        auto request = account::with_token(std::move(listing), token);
        if (!request) return std::unexpected(std::move(request.error()));
        auto page = account::settle_account(account.session, token,
                                            client->list_cloud_files(*request, stop));
        if (!page) return std::unexpected(std::move(page.error()));
        for (const CloudFile& file : page->files())
            if (file.id() == id) return std::optional<CloudFile>(file);
        // A cursor that does not move forward would page for ever.
        if (page->cursor().empty() || page->cursor() <= cursor) return std::optional<CloudFile>();
        cursor = page->cursor();
    }
}

// Locks are taken in a fixed order: the document, then the folder for a short time, then the
// copy's document if there is one. The order matters because other calls may wait for the same
// locks.
core::Result<Upload> upload(const CloudHost& host, std::string_view owner, std::string_view id,
                            std::string_view version, std::string_view head_sha256,
                            std::string_view copy_name, std::stop_token stop) {
    if (!valid_id(id) || !valid_id(version))
        return core::fail_status(400, "invalid backup document");
    // Held until the function returns, so two uploads of one document cannot interleave their
    // commits.
    auto guard = document_lock(host.locks, owner, id, stop);
    if (!guard) return std::unexpected(cancelled());

    auto token = host.account.session.file_owner(host.data_dir, owner);
    if (!token) return std::unexpected(std::move(token.error()));
    auto queue = root(host.data_dir, owner);
    if (!queue) return std::unexpected(std::move(queue.error()));

    Pending record;
    {
        // The braces end this lock before the content is read. still_queued() and the later steps
        // take the folder lock themselves and would otherwise wait for this call.
        auto lock = lock_files(*queue, stop);
        if (!lock) return std::unexpected(std::move(lock.error()));
        auto found = read_record(manifest(*queue, id));
        if (!found) return std::unexpected(std::move(found.error()));
        // No record, a newer version, or one already finished: in each case this call has nothing
        // to deliver, and that is not a failure.
        if (!*found || (*found)->version != version || !(*found)->pending)
            return answer(State::skipped);
        record = std::move(**found);
        // The page already shows this content as the cloud's.
        if (!record.copy_id && !head_sha256.empty() && record.sha256 == head_sha256) {
            // Called directly because the folder lock is already held here. No revision is passed,
            // so the base stays as it was.
            SORREL_TRY(complete(*queue, record, std::nullopt));
            return answer(State::unchanged);
        }
    }

    // The task works on its own copies of the folder and record, and reads without the folder lock
    // so that a large file does not hold up the queue.
    auto content =
        blocking(host.blocking, stop,
                 [root = *queue,
                  record](std::stop_token task_stop) -> core::Result<std::optional<core::Bytes>> {
                     auto bytes = queued_bytes(root, record);
                     if (bytes) return std::optional<core::Bytes>(std::move(*bytes));
                     // Superseded meanwhile: the newer version has its own call.
                     auto queued = still_queued(root, record, task_stop);
                     if (!queued) return std::unexpected(std::move(queued.error()));
                     if (!*queued) return std::optional<core::Bytes>();
                     return std::unexpected(std::move(bytes.error()));
                 });
    if (!content) return std::unexpected(std::move(content.error()));
    if (!*content) return answer(State::skipped);

    // The copy's mutex stays in host.locks, which outlives this call.
    std::optional<core::StopMutex::Guard> copy_guard;
    // When the copy's id is this document's own id, `guard` already covers it and no second lock
    // is taken. The copy is locked because the transfer commits under its id, where an upload of
    // that document could run at the same time.
    if (record.copy_id && *record.copy_id != id) {
        copy_guard = host.locks.document_slot(owner, *record.copy_id)->lock(stop);
        if (!copy_guard) return std::unexpected(cancelled());
    }

    // The values follow the order of Call's fields. `token`, `record` and `content` are moved
    // from, so later code has to use the Call.
    Call call{host,   std::move(*token), std::string(owner),   std::string(id),
              *queue, std::move(record), std::move(**content), std::string(copy_name)};
    // The Call lives in this frame and is captured by reference, so the transfer must be over when
    // backup_transfer() returns.
    return account::backup_transfer(
        host.account.session, stop,
        [&call](std::stop_token transfer_stop) { return transfer(call, transfer_stop); });
}

// The status covers the setup: token, folder and sessions path. A draft that cannot be queued does
// not fail the command.
core::Status recover(const CloudHost& host, std::string_view owner, std::stop_token stop) {
    return blocking_alone(
        host.locks, owner, host.blocking, stop,
        [&host, owner = std::string(owner)](std::stop_token task_stop) -> core::Status {
            auto token = host.account.session.file_owner(host.data_dir, owner);
            if (!token) return std::unexpected(std::move(token.error()));
            auto queue = root(host.data_dir, owner);
            if (!queue) return std::unexpected(std::move(queue.error()));
            auto sessions = file_io::app_data_file(host.data_dir, recovery::kSessionsName);
            if (!sessions) return std::unexpected(sessions.error());
            recovery::promote_cloud_retries(
                host.drafts, *sessions, owner,
                [&] { return host.account.session.same_file_account(*token).has_value(); },
                [&](const recovery::CloudOrigin& origin, std::string_view name,
                    std::string_view base_hash, std::string_view version,
                    std::span<const std::uint8_t> document) {
                    auto queued = enqueue_recovered(*queue, origin.id, origin.revision, name,
                                                    base_hash, version, document, task_stop);
                    // An error and a plain refusal both become false here, and the error's text
                    // goes no further.
                    return queued && *queued;
                });
            return {};
        });
}

void register_cloud_commands(ipc::Registry& registry, CloudHost host) {
    using ipc::Answer;
    using ipc::Runs;
    // Both handlers hold this pointer, so the host and its locks live as long as either command is
    // registered. They must share one host: the document locks work only if all commands use the
    // same ones.
    auto shared = std::make_shared<CloudHost>(std::move(host));
    registry.add<std::string, std::string, std::string, std::string, std::string>(
        "cloud_queue_upload", Runs::task, {"owner", "id", "version", "headSha256", "copyName"},
        [shared](std::string owner, std::string id, std::string version, std::string head_sha256,
                 std::string copy_name) {
            return account::guarded([&] {
                // The stop token is fetched inside the running command, so it is that command's
                // own.
                return account::json_answer(upload(*shared, owner, id, version, head_sha256,
                                                   copy_name, core::current_stop_token()));
            });
        });
    registry.add<std::string>(
        "cloud_queue_recover", Runs::task, {"owner"}, [shared](std::string owner) {
            return account::guarded([&] {
                auto done = recover(*shared, owner, core::current_stop_token());
                if (!done) return account::Failure::of(done.error()).answer();
                // Success has no content to report and answers null.
                return Answer::ok(core::Json(nullptr));
            });
        });
}

}  // namespace cloud_queue
