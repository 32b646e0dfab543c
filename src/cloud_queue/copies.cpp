/*
 * Moves queued versions between their possible ends by rewriting records and content files. For a
 * conflict copy, remember_copy() first fixes the copy's identity on the record, and move_to_copy()
 * follows once that copy is committed, both under a lock the caller holds. complete_deleted() and
 * enqueue_recovered() are the two directions between queue and drafts and lock for themselves.
 * Steps are ordered so that content is stored before a record names it and removed after the
 * records have changed.
 */
#include "cloud_queue/copies.hpp"

#include "cloud_queue/ids.hpp"
#include "core/crypto.hpp"
#include "file_io/io_error.hpp"
#include "file_io/policy.hpp"
#include "file_io/replace.hpp"
#include "recovery/writing.hpp"

namespace cloud_queue {

namespace {

constexpr std::string_view kInvalidCloudFile = "invalid cloud file";

}  // namespace

// The choice is saved before it is returned, so a repeated call finds the same id and name on the
// record instead of starting another copy.
core::Result<std::optional<CopyAttempt>> remember_copy(const fs::path& root, const Pending& record,
                                                       std::string_view copy_name,
                                                       const std::optional<CopyRetry>& retry) {
    auto found = read_record(manifest(root, record.id));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found || (*found)->version != record.version) return std::optional<CopyAttempt>();
    Pending current = std::move(**found);

    CopyAttempt attempt;
    // A stored name wins over `copy_name`, even when the caller now suggests a different one.
    attempt.name = current.copy_name ? *current.copy_name : fit_queued_name(copy_name);
    if (!valid_name(attempt.name)) return core::fail_status(400, std::string(kInvalidCloudFile));
    attempt.id = current.copy_id ? *current.copy_id : copy_document_id(record.version);
    attempt.version = current.copy_version ? *current.copy_version : record.version;
    // The retry counts only while the record still holds the attempt that failed. If copy A with
    // version v1 failed and the record still says A and v1, the version becomes the record's and
    // the id is kept or replaced; if it already says B, B is returned unchanged.
    if (retry && attempt.id == retry->previous.id && attempt.version == retry->previous.version) {
        // Seeded with random text instead of the version, so the refused id is not derived again.
        if (!retry->keep_id) attempt.id = copy_document_id(core::random_hex(16));
        attempt.version = record.version;
    }

    current.copy_name = attempt.name;
    current.copy_id = attempt.id;
    current.copy_version = attempt.version;
    if (auto saved = save_record(root, current); !saved) return std::unexpected(saved.error());
    return std::optional<CopyAttempt>(std::move(attempt));
}

// Suppose v2 was copied while v3 was queued: the copy's record takes v3, still pending, on top of
// the copy's revision. Without a newer pending version it takes the caller's record, marked
// finished.
core::Status move_to_copy(const fs::path& root, const Pending& record,
                          std::string_view copied_version, const account::pb::CloudFile& copy) {
    if (!valid_id(copy.id())) return core::fail_status(400, std::string(kInvalidCloudFile));
    auto found = read_record(manifest(root, record.id));
    if (!found) return std::unexpected(std::move(found.error()));

    if (const std::optional<Pending>& current = *found) {
        // A version queued after the copied one goes on as the copy's next
        // version; otherwise the copy stands committed.
        bool newer = current->version != copied_version && current->pending;
        const Pending& from = newer ? *current : record;
        Pending next;
        next.id = copy.id();
        next.version = from.version;
        next.name = copy.name();
        next.sha256 = from.sha256;
        next.size = from.size;
        next.pending = newer;
        next.base_revision = copy.revision();
        next.moved_to = from.moved_to;
        next.base_sha256 = from.base_sha256;
        // The copy's record is saved before the document's record is overwritten below. The other
        // way round, a failure in between would lose the record of a newer queued version.
        if (auto saved = save_record(root, next); !saved) return saved;
    }

    Pending own = record;
    own.moved_to = copy.id();
    own.pending = false;
    if (auto saved = save_record(root, own); !saved) return saved;
    // Content files are named by version, so a newer version's content stays for the copy's
    // record.
    delete_quietly(content_file(root, copied_version));
    return {};
}

core::Status complete_deleted(const fs::path& root, recovery::Drafts& drafts,
                              const fs::path& sessions, std::string_view account,
                              const Pending& record, std::span<const std::uint8_t> bytes,
                              std::stop_token stop) {
    // The draft is kept before the lock is taken: a failure here returns with the record
    // untouched, and the queue is not blocked while the draft is written.
    auto kept = recovery::retain_cloud_retry(drafts, sessions, account, record.id, record.version,
                                             record.name, bytes);
    if (!kept) return core::fail(std::move(kept.error().message));
    auto lock = lock_files(root, std::move(stop));
    if (!lock) return std::unexpected(std::move(lock.error()));
    return complete(root, record, std::nullopt);
}

core::Result<bool> enqueue_recovered(const fs::path& root, std::string_view id,
                                     std::int64_t revision, std::string_view name,
                                     std::string_view base_hash, std::string_view version,
                                     std::span<const std::uint8_t> bytes, std::stop_token stop) {
    if (!valid_id(id) || !valid_id(version) || !valid_name(name) || bytes.empty() ||
        bytes.size() > file_io::FILE_POLICY->cloud_file_bytes)
        return false;
    auto lock = lock_files(root, std::move(stop));
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto found = read_record(manifest(root, id));
    if (!found) return std::unexpected(std::move(found.error()));

    if (const std::optional<Pending>& current = *found) {
        // Makes a repeated call harmless: the version counts as held even if it has been finished
        // since.
        if (current->version == version) return true;
        if (current->moved_to) return false;
        // Only content made from exactly what the record describes.
        if (current->sha256 != base_hash) return false;
    } else if (revision <= 0) {
        // Without a record there is no content hash to compare with, so a positive cloud revision
        // is required as the base.
        return false;
    }

    // Content goes to disk before the record that names it. If the record cannot be merged, the
    // file is removed again, as nothing would refer to it.
    fs::path content = content_file(root, version);
    if (auto written = file_io::write_atomic_matching(content, bytes); !written)
        return file_io::fail_plain(written.error());
    auto merged = record_enqueued(root, id, revision, std::string(base_hash), name, version,
                                  core::sha256_hex(bytes), bytes.size());
    if (!merged) {
        delete_quietly(content);
        return std::unexpected(std::move(merged.error()));
    }
    return true;
}

}  // namespace cloud_queue
