// The cloud save queue of one account: the document versions that still have
// to reach the account's cloud. The queue folder `<data>/accounts/<account>/
// backups` holds one record `<id>.json` per document and one content file
// `<version>.bin` per queued version.
//
// What keeps an enqueued version safe: its content is written (atomically,
// flushed) before any record refers to it; a record is replaced atomically;
// content is deleted only after the record stopped referring to it; and the
// sweep of orphaned content spares young files and deletes nothing while a
// record cannot be read.
//
// Everything here blocks on the file system: the blocking pool only. The
// operations that read or change records run under the caller's
// lock_files() of the same folder unless they say they take it themselves.
// Every failure is a core::Error with the status its command answers; I/O
// errors carry their own text (status 500).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_queue/locks.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace cloud_queue {

namespace fs = std::filesystem;

// Pending versions of one account may hold at most this many bytes together.
inline constexpr std::uint64_t kQueueQuota = 10'000'000'000;
// Unreferenced content younger than this is left alone by the sweep: an
// enqueue writes its content before the record that refers to it.
inline constexpr std::chrono::seconds kSweepAge{300};

// The queue record of one document, stored as compact JSON with the keys in
// the order of the fields below ("id", "version", "name", "sha256", "size",
// "pending", "baseRevision", "movedTo", "copyName", "copyId", "copyVersion",
// "baseSha256"); the last five only when present. Also what the commands
// answer for a queued version.
struct Pending {
    std::string id;
    // The version the record stands for; its content is `<version>.bin`
    // while `pending` is true.
    std::string version;
    std::string name;
    std::string sha256;
    std::uint64_t size = 0;
    // False once the version was committed or otherwise finished; the record
    // then keeps the committed state.
    bool pending = false;
    // The cloud revision the version was made from; once committed, the
    // committed revision.
    std::int64_t base_revision = 0;
    // The conflict copy that took over this document's line of edits.
    std::optional<std::string> moved_to;
    // The conflict copy this version is to be saved as.
    std::optional<std::string> copy_name;
    std::optional<std::string> copy_id;
    std::optional<std::string> copy_version;
    // SHA-256 of the base revision's content, when known.
    std::optional<std::string> base_sha256;

    bool operator==(const Pending&) const = default;
};

core::Json to_json(const Pending& record);
// The record as stored: compact JSON.
std::string record_text(const Pending& record);
// The record as stored, unvalidated: unknown keys ignored, a repeated key
// refused, a missing "baseRevision" read as 0, the optional keys absent or
// null. The error is the reader's text.
core::json_reader::Read<Pending> parse_record(std::string_view text);

// Names are stored and shown in the cloud: never empty, never a path (no
// '/', '\\' or NUL).
bool valid_name(std::string_view name);
// The content file of queued version `version`.
fs::path content_file(const fs::path& root, std::string_view version);
// Removes a file, ignoring every error (the sweep takes what is left).
void delete_quietly(const fs::path& path);

// The queue folder of `account` in `data_dir`. 400 "invalid backup owner"
// for an account that is not a valid id or is "local"; 500 when the data
// folder cannot be resolved. Creates nothing.
core::Result<fs::path> root(const fs::path& data_dir, std::string_view account);
// The record file of `id`.
fs::path manifest(const fs::path& root, std::string_view id);

// The lowercase hex SHA-256 of the text of the file "device" in the queue
// folder, ":" and `path`; nothing without that file. Takes no lock.
core::Result<std::optional<std::string>> legacy_id(const fs::path& root, std::string_view path);
// The conflict-copy id of a version: the first 32 hex digits of
// SHA-256("copy:" + version), grouped 8-4-4-4-12.
std::string copy_document_id(std::string_view version);
// `name` cut to the cloud's name limit (in characters), keeping the
// extension, or a conflict copy's " (이 기기 사본 …" ending, as far as
// there is room.
std::string fit_queued_name(std::string_view name);

// Creates the queue folder (and its parents) when missing and waits for the
// exclusive lock on its ".queue.lock"; held until the answer goes.
core::Result<core::FileLock> lock_files(const fs::path& root, std::stop_token stop);

// One record file, validated and normalised; nothing when it does not
// exist. 500 "invalid backup queue" for a record that breaks the rules, the
// reader's text for one that is not a record.
core::Result<std::optional<Pending>> read_record(const fs::path& path);
// Replaces the record file of `record.id`.
core::Status save_record(const fs::path& root, const Pending& record);

struct Listing {
    std::vector<Pending> records;
    // Some record file could not be read (a line on standard error said which).
    bool skipped = false;
};
// Every readable record of the folder, in the folder's listing order. An
// unreadable record is skipped with one line on standard error.
core::Result<Listing> all_records(const fs::path& root);
// The pending ones of all_records.
core::Result<std::vector<Pending>> records(const fs::path& root);

// Stores a new version of document `id` and answers its record as saved.
// 413 "invalid backup file" for an invalid id, a negative base revision, an
// empty name or one holding '/', '\\' or NUL, or bytes that are empty or
// larger than the cloud accepts; 413 "backup queue is full" over the quota.
// Takes the file lock itself, after the content is written; a refused or
// failed version leaves no file behind.
core::Result<Pending> enqueue(const fs::path& root, std::string_view id, std::int64_t base_revision,
                              const std::optional<std::string>& base_sha256, std::string_view name,
                              std::span<const std::uint8_t> bytes, std::stop_token stop);
// Merges the already written content `version` into the record of `id`
// (or of the conflict copy that took it over) and answers the saved record.
core::Result<Pending> record_enqueued(const fs::path& root, std::string_view id,
                                      std::int64_t base_revision,
                                      const std::optional<std::string>& base_sha256,
                                      std::string_view name, std::string_view version,
                                      std::string_view sha256, std::uint64_t size);
// Finishes `record.version` (as the caller last read the record): committed
// at `committed` revision, or without a commit when none is given. A newer
// version queued meanwhile from the same base is rebased onto the commit.
core::Status complete(const fs::path& root, const Pending& record,
                      std::optional<std::int64_t> committed);
// Whether the record of `record.id` still stands for `record.version`.
// Takes the file lock itself.
core::Result<bool> still_queued(const fs::path& root, const Pending& record, std::stop_token stop);
// The content of `record.version`, checked against its size and SHA-256
// (500 "backup queue checksum mismatch"). Takes no lock.
core::Result<core::Bytes> queued_bytes(const fs::path& root, const Pending& record);
// After a cloud rename: the record of `id` takes `name`, and `new_revision`
// when it was based at `expected_revision`. Nothing without a record.
core::Status rename_queued(const fs::path& root, std::string_view id, std::string_view name,
                           std::int64_t expected_revision, std::int64_t new_revision);
// Removes the record of `id` and then its content. Nothing without a record.
core::Status remove_document(const fs::path& root, std::string_view id);
// Deletes content files that no pending record refers to, and the content
// temporaries of writers that no longer run (".<version>.bin.<pid>-<n>
// .writing" of a version made here), when they were last changed at least
// 300 whole seconds before `now` (never one dated after it), unless some
// record could not be read; answers how many went. Takes no lock.
core::Result<std::size_t> sweep(const fs::path& root, std::chrono::system_clock::time_point now);

}  // namespace cloud_queue
