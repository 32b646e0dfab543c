// The on-disk form of crash-recovery drafts. Two trees in the application
// data folder hold one folder per draft, named by the editing session's id:
//
//   sessions/                 drafts of ordinary editing sessions
//     .recovery.lock          tree lock, guards both trees
//     .cloud-deleted-<hex>    markers of cloud documents deleted here
//     <id>/owner.lock         held (flock) by the process owning the draft
//     <id>/meta.json          pair layout: the stored header ...
//     <id>/recovery.hwp       ... and the document bytes unchanged
//   cloud-recovery/           drafts of cloud documents
//     <id>/owner.lock
//     <id>/snapshot           snapshot layout: u32 LE L, L header bytes, document
//     <id>/cloud-owner        the owning account's id, plain text
//
// The reader takes either layout in either tree and prefers "snapshot".
// A draft's version (sha256 of the document's hex digest followed by the
// header bytes as stored) changes whenever its header or document does; the
// page hands it back to prove it still means the draft it was shown.
//
// Pure functions over paths and bytes; blocking file I/O; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"

namespace recovery {

inline constexpr std::string_view kSessionsName = "sessions";
inline constexpr std::string_view kCloudTreeName = "cloud-recovery";
inline constexpr std::string_view kTreeLockName = ".recovery.lock";
inline constexpr std::string_view kOwnerLockName = "owner.lock";
inline constexpr std::string_view kSnapshotName = "snapshot";
inline constexpr std::string_view kMetaName = "meta.json";
inline constexpr std::string_view kDocumentName = "recovery.hwp";
inline constexpr std::string_view kCloudOwnerName = "cloud-owner";
inline constexpr std::string_view kDeletedMarkerPrefix = ".cloud-deleted-";

inline constexpr std::string_view kChangedText =
    "복구본이 바뀌었거나 다른 창에서 사용 중입니다. 다시 확인해 주세요.";
inline constexpr std::string_view kBadIdText = "세션 id가 올바르지 않습니다";
inline constexpr std::string_view kTruncatedText = "자동 저장 요청이 잘렸습니다";

// The cloud tree beside `sessions` (its last component replaced).
std::filesystem::path cloud_tree(const std::filesystem::path& sessions);

// Whether `path` lies inside `tree`, comparing whole components.
bool inside(const std::filesystem::path& path, const std::filesystem::path& tree);

// The draft folder of `id`: the cloud tree's when that is an existing folder,
// else the sessions tree's path (existing or not); kBadIdText for a bad id.
core::Result<std::filesystem::path> existing_dir(const std::filesystem::path& sessions,
                                                 std::string_view id);

// The cloud document a draft belongs to.
struct CloudOrigin {
    std::string owner;
    std::string id;
    std::int64_t revision = 0;
};

// The page's description of a draft.
struct DraftHeader {
    std::string id;
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> hash;
    std::optional<CloudOrigin> cloud;
    std::optional<bool> backup_copy;
    bool cloud_retry = false;
};

core::json_reader::Read<CloudOrigin> read_cloud_origin(const core::json_reader::Node& node);
// `id` and `name` required; unknown keys ignored; a repeated key or a value
// of another type refused with the reader's own text. Optional values take
// null as absent; `cloudRetry` must be a boolean when given.
core::json_reader::Read<DraftHeader> read_draft_header(const core::json_reader::Node& node);

core::Json to_json(const CloudOrigin& origin);

// The header stored with a draft: compact JSON of name, path (null when
// absent), hash, cloud, backupCopy (each only when present), cloudRetry (only
// when true) and draftHash, in that order. The id is never stored.
std::string stored_header(const DraftHeader& header, std::string_view draft_hash);

// A stored header as the listing reads it back.
struct StoredHeader {
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> hash;
    std::optional<CloudOrigin> cloud;
    std::optional<bool> backup_copy;
    std::optional<std::string> draft_hash;
    bool cloud_retry = false;
};

// `name` required; the optional values take null as absent, `cloudRetry`
// must be a boolean when given; unknown keys ignored; a repeated key or a
// value of another type makes the header unusable (none). The array form
// gives the values in the order of the fields above.
std::optional<StoredHeader> parse_stored_header(std::string_view text);

// A draft as read from its folder. The document is a view into `bytes`, so a
// large snapshot is not copied after reading.
struct Snapshot {
    // The stored header; empty when the pair layout has no readable meta.json.
    std::string header;
    core::Bytes bytes;
    std::size_t offset = 0;
    // The file that held the document.
    std::filesystem::path source;

    std::span<const std::uint8_t> document() const {
        return std::span<const std::uint8_t>(bytes).subspan(offset);
    }
    // The document alone, giving up the buffer.
    core::Bytes take_document() &&;
};

// Reads "snapshot" (kTruncatedText when it is shorter than its frame), or,
// when it does not exist, "recovery.hwp" with "meta.json" (absent or
// unreadable: no header). Other failures give the error's own text.
core::Result<Snapshot> read_snapshot(const std::filesystem::path& folder);

// Lowercase hex SHA-256 of `first` followed by `second`.
std::string draft_version(std::string_view first, std::string_view second);
// The version of a draft whose document has the hex digest `document_sha256`.
inline std::string version_of(std::string_view document_sha256, std::string_view header) {
    return draft_version(document_sha256, header);
}
std::string version_of(const Snapshot& snapshot);

// The text of the folder's "cloud-owner" file unchanged; none when it does
// not exist; the error's own text otherwise (also for text that is not UTF-8).
core::Result<std::optional<std::string>> protected_owner(const std::filesystem::path& folder);

// The owner named by the `cloud` of the folder's stored header; none when
// the draft cannot be read or names none.
std::optional<std::string> cloud_owner(const std::filesystem::path& folder);

// ".cloud-deleted-" followed by the hex SHA-256 of owner, a zero byte and the
// cloud document id, inside `folder`.
std::filesystem::path deleted_marker(const std::filesystem::path& folder, std::string_view owner,
                                     std::string_view id);

}  // namespace recovery

// A cloud origin inside another record is written and read as its own.
template <>
struct core::json_record::Codec<recovery::CloudOrigin> {
    static core::Json write(const recovery::CloudOrigin& origin) {
        return recovery::to_json(origin);
    }
    static core::json_reader::Read<recovery::CloudOrigin> read(
        const core::json_reader::Node& node) {
        return recovery::read_cloud_origin(node);
    }
};
