/*
 * Renames and deletes a user's cloud files and then brings the local upload queue into line. Both
 * operations check their input, take the document's lock, get a token for the owner, make the
 * change in the cloud through backup_transfer, and only then touch local state. The cloud decides
 * the outcome: once it has accepted the change, failing to update the queue does not fail the
 * command. The registered commands turn these results into answers for the page.
 */
#include "cloud_queue/cloud_files.hpp"

#include <glib.h>

#include <memory>

#include "account/failure.hpp"
#include "account/json_forms.hpp"
#include "account/storage.hpp"
#include "cloud_queue/ids.hpp"
#include "core/encoding.hpp"
#include "file_io/json_store.hpp"
#include "file_io/policy.hpp"
#include "recovery/account_drafts.hpp"

namespace cloud_queue {

namespace {

core::Error cancelled() {
    return core::Error::text("the command was cancelled");
}

// The owner's queue folder under its file lock, for a follow-up step that
// may not fail the command.
template <class F>
void under_queue_lock(const CloudHost& host, std::string_view owner, std::stop_token stop, F step) {
    // Every way this can fall short, be it no queue folder, no file lock or a failing step, ends
    // silently. The cloud change is already made by then, and reporting an error would tell the
    // page it had not happened.
    auto queue = root(host.data_dir, owner);
    if (!queue) return;
    auto lock = lock_files(*queue, std::move(stop));
    if (!lock) return;
    (void)step(*queue);
}

}  // namespace

bool valid_cloud_name(std::string_view name) {
    // Encoding is checked before the length is taken, so the count never runs over malformed
    // bytes. The empty name is refused here as well.
    if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return false;
    return core::utf8_length(name) <= file_io::FILE_POLICY->cloud_name_limit && valid_name(name);
}

core::Result<account::pb::CloudFile> rename_file(const CloudHost& host, std::string_view owner,
                                                 std::string_view id, std::string_view file_id,
                                                 std::string_view name,
                                                 std::int64_t expected_revision,
                                                 std::optional<std::int64_t> based_on,
                                                 std::stop_token stop) {
    if (!valid_id(id) || !valid_cloud_name(name))
        return core::fail_status(400, "invalid cloud file");
    // Held until the function returns, so the cloud call and the queue update that follows it form
    // one step for this document as far as other holders of the lock are concerned.
    auto guard = document_lock(host.locks, owner, id, stop);
    if (!guard) return std::unexpected(cancelled());
    auto token = host.account.session.file_owner(host.data_dir, owner);
    if (!token) return std::unexpected(std::move(token.error()));

    auto committed =
        account::backup_transfer(host.account.session, stop, [&](std::stop_token call_stop) {
            return commit(host.account, *token, owner, id, file_id, name, expected_revision,
                          call_stop);
        });
    if (!committed) return committed;
    // The cloud is renamed already; the record keeps its name for now.
    SORREL_TRY(host.account.session.same_file_account(*token));

    // `expected_revision` is what the cloud is asked to match, while `from` is the revision handed
    // to the queue update. With expected 7 and no based_on both are 7; with based_on 5 the cloud
    // still checks 7 but the queue step gets 5. The name and new revision come from the cloud's
    // answer, not from the request.
    const std::int64_t from = based_on.value_or(expected_revision);
    under_queue_lock(host, owner, stop, [&](const fs::path& queue) {
        return rename_queued(queue, id, committed->name(), from, committed->revision());
    });
    return committed;
}

core::Status delete_file(const CloudHost& host, std::string_view owner, std::string_view id,
                         std::int64_t expected_revision, std::stop_token stop) {
    if (!valid_id(id)) return core::fail_status(400, "invalid backup document");
    auto guard = document_lock(host.locks, owner, id, stop);
    if (!guard) return std::unexpected(cancelled());
    auto token = host.account.session.file_owner(host.data_dir, owner);
    if (!token) return std::unexpected(std::move(token.error()));

    // The request is built inside the callback from `owner`, `id` and the revision, so nothing is
    // used up if the callback is run again. Its own stop token goes to the network call.
    auto deleted = account::backup_transfer(
        host.account.session, stop, [&](std::stop_token call_stop) -> core::Status {
            auto client = host.account.backend.client();
            if (!client) return std::unexpected(std::move(client.error()));
            account::pb::CloudFileMutation mutation;
            mutation.set_owner(std::string(owner));
            mutation.set_id(std::string(id));
            mutation.set_expected_revision(expected_revision);
            auto request = account::with_token(std::move(mutation), *token);
            if (!request) return std::unexpected(std::move(request.error()));
            auto done = account::settle_account(host.account.session, *token,
                                                client->delete_cloud_file(*request, call_stop));
            if (!done) return std::unexpected(std::move(done.error()));
            return {};
        });
    // A refused or failed deletion leaves before any local cleanup, so the queued copy and the
    // draft state survive as long as the cloud file may still exist.
    if (!deleted) return deleted;

    // Skipped when the sessions file has no usable path; the queue cleanup below runs either way.
    if (auto sessions = file_io::app_data_file(host.data_dir, recovery::kSessionsName))
        recovery::discard_deleted_retries(host.drafts, *sessions, owner, id);
    under_queue_lock(host, owner, stop,
                     [&](const fs::path& queue) { return remove_document(queue, id); });
    return {};
}

void register_cloud_file_commands(ipc::Registry& registry, CloudHost host) {
    using ipc::Answer;
    using ipc::Runs;
    // Both handlers share one CloudHost through this pointer, which keeps it alive for as long as
    // either handler is registered.
    auto shared = std::make_shared<CloudHost>(std::move(host));
    registry.add<std::string, std::string, std::string, std::string, std::int64_t,
                 std::optional<std::int64_t>>(
        "cloud_file_rename", Runs::task,
        {"owner", "id", "fileId", "name", "expectedRevision", "basedOn"},
        [shared](std::string owner, std::string id, std::string file_id, std::string name,
                 std::int64_t expected, std::optional<std::int64_t> based_on) {
            return account::guarded([&] {
                return account::json_answer(rename_file(*shared, owner, id, file_id, name, expected,
                                                        based_on, core::current_stop_token()));
            });
        });
    registry.add<std::string, std::string, std::int64_t>(
        "cloud_file_delete", Runs::task, {"owner", "id", "expectedRevision"},
        [shared](std::string owner, std::string id, std::int64_t expected) {
            return account::guarded([&] {
                auto done = delete_file(*shared, owner, id, expected, core::current_stop_token());
                // A successful delete has no content to return, so the page gets JSON null; a
                // failure goes through the account failure form.
                if (!done) return account::Failure::of(done.error()).answer();
                return Answer::ok(core::Json(nullptr));
            });
        });
}

}  // namespace cloud_queue
