/*
 * Takes one version to the backup service in up to three steps: announce it, send the bytes to the
 * address in the answer, then confirm the version by the id the service gave it. A step runs only
 * when the one before succeeded, and an answer that is already ready ends the work after the
 * first. Both backend calls carry the same token.
 */
#include "cloud_queue/legacy.hpp"

#include "account/storage.hpp"

namespace cloud_queue {

namespace {
constexpr std::string_view kBackupDeleted = "backup_deleted";
}  // namespace

// The content is not hashed or measured against the record here, so the caller must pass the very
// bytes whose hash and size the record states.
core::Result<bool> legacy_backup(account::Module& account, std::span<const std::uint8_t> content,
                                 std::string_view token, std::string_view owner,
                                 const Pending& record, std::stop_token stop) {
    auto client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    account::pb::BackupUploadRequest announce;
    announce.set_owner(std::string(owner));
    announce.set_id(record.id);
    announce.set_version(record.version);
    announce.set_name(record.name);
    announce.set_sha256(record.sha256);
    announce.set_size(static_cast<std::int64_t>(record.size));
    auto prepared = account::with_token(std::move(announce), token);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto transfer =
        account::settle_account(account.session, token, client->prepare_backup(*prepared, stop));
    if (!transfer) {
        // The backend's status message is the refusal code; its reason is not.
        if (transfer.error().message == kBackupDeleted) return false;
        return std::unexpected(std::move(transfer.error()));
    }
    if (!transfer->has_version()) return core::fail_status(502, "invalid backup metadata");
    // This refers into transfer, which must stay alive and unchanged until the confirmation has
    // taken the id.
    const account::pb::BackupVersion& version = transfer->version();
    // Checked before ready is believed and before any byte is sent, so an answer about other
    // content can neither count as success nor start an upload.
    if (version.sha256() != record.sha256 ||
        version.size() != static_cast<std::int64_t>(record.size))
        return core::fail_status(502, "backup metadata mismatch");
    if (transfer->ready()) return true;

    auto options = account::file_http(account.storage, content.size(), false);
    if (!options) return std::unexpected(std::move(options.error()));
    auto address = account::file_url(account.storage, transfer->url());
    if (!address) return std::unexpected(std::move(address.error()));
    if (!account::put_object(account.storage, *address, std::move(*options), content, stop))
        return core::fail_status(503, "backup upload failed");

    // The session may have changed during the transfer; then the function ends here and the
    // uploaded version stays unconfirmed.
    if (auto same = account.session.same_file_account(token); !same)
        return std::unexpected(std::move(same.error()));
    client = account.backend.client();
    if (!client) return std::unexpected(std::move(client.error()));
    account::pb::BackupVersionRequest confirm;
    confirm.set_owner(std::string(owner));
    confirm.set_id(record.id);
    confirm.set_version_id(version.id());
    auto completion = account::with_token(std::move(confirm), token);
    if (!completion) return std::unexpected(std::move(completion.error()));
    auto completed =
        account::settle_account(account.session, token, client->complete_backup(*completion, stop));
    // A "backup_deleted" refusal at this step comes back as an error; only the announcement turns
    // it into false.
    if (!completed) return std::unexpected(std::move(completed.error()));
    return true;
}

}  // namespace cloud_queue
