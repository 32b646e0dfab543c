/*
 * Stores a recovery draft as files, either as a header and document pair in the sessions tree or
 * as one framed snapshot in the cloud tree. A raw page body is decoded, checked against the
 * account and, for a retry, against the retry rules, then loses any ungranted path. Content
 * refused by the cloud skips those steps and builds its own header. Both routes end in
 * write_locked, which takes the page lock and then the tree lock before it looks at any folder.
 * Whether this process already owns the id decides between making a folder and replacing files in
 * one.
 */
#include "recovery/writing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/crypto.hpp"
#include "core/hex_ids.hpp"
#include "file_io/frames.hpp"
#include "file_io/grants.hpp"
#include "file_io/policy.hpp"
#include "file_io/replace.hpp"

namespace recovery {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderTarget = "폴더 이름으로는 저장할 수 없습니다";
constexpr std::string_view kReadOnly = "읽기 전용 파일입니다. 다른 이름으로 저장해 주세요.";

std::string os_text(int code) {
    return file_io::IoError::os(code).plain_text();
}

core::Result<void> written_or_text(const file_io::IoStatus& status) {
    if (!status) return core::fail(status.error().plain_text());
    return {};
}

// Uses lstat, so a dangling symbolic link counts as existing. Any lstat failure counts as absent.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The snapshot frame in one buffer: u32 LE header length, header, document.
core::Result<core::Bytes> frame(std::string_view header, std::span<const std::uint8_t> document) {
    // The length field has four bytes; a longer header would be cut by the cast below and the
    // reader would split the frame in the wrong place.
    if (header.size() > std::numeric_limits<std::uint32_t>::max())
        return core::fail("number too large to fit in target type");
    core::Bytes out(4 + header.size() + document.size());
    auto length = static_cast<std::uint32_t>(header.size());
    // Low byte first whatever the machine's order: a header of 300 bytes (0x012C) is stored as 2C
    // 01 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(out.data() + 4, header.data(), header.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!document.empty())
        std::memcpy(out.data() + 4 + header.size(), document.data(), document.size());
    return out;
}

// The snapshot layout's files once the draft is owned.
core::Result<void> write_framed(const fs::path& target, bool fresh,
                                const std::optional<RetryOrigin>& retry, std::string_view header,
                                std::span<const std::uint8_t> document) {
    if (fresh) {
        // A new draft reaches the cloud tree only as a retry.
        std::string_view owner = retry ? std::string_view(retry->owner) : std::string_view();
        // The owner goes in before the snapshot, so a new draft never has a document without a
        // recorded account.
        SORREL_TRY(written_or_text(
            file_io::write_atomic_matching(target / kCloudOwnerName, core::as_bytes(owner))));
    } else if (retry) {
        // A later retry must name the account recorded at the first write; a missing owner file
        // counts as a mismatch. Writes that are not retries skip this comparison.
        auto recorded = protected_owner(target);
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        if (!*recorded || **recorded != retry->owner) return core::fail(std::string(kChangedText));
    }
    auto bytes = frame(header, document);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    fs::path snapshot = target / kSnapshotName;
    struct stat st {};
    // A failed stat is taken as no snapshot yet, and the write below goes ahead.
    if (::stat(snapshot.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return core::fail(std::string(kFolderTarget));
        // 0222 covers the write bits of user, group and others: mode 0444 is refused, 0644 passes.
        if ((st.st_mode & 0222) == 0) return core::fail(std::string(kReadOnly));
    }
    SORREL_TRY(written_or_text(file_io::write_beside(snapshot, *bytes)));
    return {};
}

// What a retry gets when its document carries a deletion marker: kDeletedHereText, or success with
// nothing written.
enum class OnDeleted { refuse, succeed };

core::Result<void> write_locked(Drafts& drafts, const fs::path& sessions, const DraftHeader& header,
                                std::span<const std::uint8_t> document,
                                const std::optional<RetryOrigin>& retry, OnDeleted on_deleted) {
    // Stays in scope until return, as does the tree lock, so the checks and the writes below
    // happen under the same locks.
    Drafts::PageLock page = drafts.lock_page();
    if (page.state() != PageState::Open) return core::fail(std::string(kWritingOffText));
    auto tree = lock_root(sessions);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // Also rejects a malformed id before it is joined to the cloud path further down.
    auto folder = existing_dir(sessions, header.id);
    if (!folder) return std::unexpected(std::move(folder.error()));

    const fs::path cloud = cloud_tree(sessions);
    bool in_cloud = inside(*folder, cloud);
    // A draft already in the cloud tree stays there even when this write is no retry.
    bool cloud_write = in_cloud || retry;
    fs::path target = *folder;
    if (!in_cloud) {
        auto recorded = protected_owner(*folder);
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        if (*recorded) return core::fail(std::string(kChangedText));
        // A retry for an id that has no cloud folder yet must not take over
        // whatever is in the sessions tree under that name.
        if (cloud_write && exists_no_follow(*folder)) return core::fail(std::string(kChangedText));
    }
    if (cloud_write) {
        if (retry && exists_no_follow(deleted_marker(sessions, retry->owner, retry->id))) {
            if (on_deleted == OnDeleted::succeed) return {};
            return core::fail(std::string(kDeletedHereText));
        }
        std::error_code ec;
        fs::create_directories(cloud, ec);
        if (ec) return core::fail(os_text(ec.value()));
        target = cloud / header.id;
    }

    // An id this process does not own must get a brand-new folder. mkdir tests and creates in one
    // step, so an existing draft gives EEXIST and is not overwritten.
    bool fresh = !drafts.owns(header.id);
    if (fresh) {
        if (::mkdir(target.c_str(), 0777) != 0) {
            if (errno == EEXIST) return core::fail(std::string(kChangedText));
            return core::fail(os_text(errno));
        }
        // Left in place, the new folder would make the next mkdir for this id fail, as the process
        // would still not own it.
        if (auto reserved = drafts.reserve(target, header.id); !reserved) {
            ::rmdir(target.c_str());
            return reserved;
        }
    }
    // Comes before the first file is written, so a draft whose write fails below is already
    // marked.
    if (!header.cloud_retry) SORREL_TRY(drafts.mark_written(header.id));

    std::string stored = stored_header(header, core::sha256_hex(document));
    if (!cloud_write) {
        // A failure here returns before the document file is touched.
        SORREL_TRY(written_or_text(
            file_io::write_atomic_matching(target / kMetaName, core::as_bytes(stored))));
        return written_or_text(file_io::write_atomic_matching(target / kDocumentName, document));
    }
    auto written = write_framed(target, fresh, retry, stored, document);
    if (!written) {
        // A half-made cloud draft would never be listed and would block its id.
        if (fresh) (void)drafts.delete_owned(target, header.id);
        return written;
    }
    std::error_code ignored;
    // Done only once the snapshot is in place, since these may be the draft's only copy until
    // then. Failures are ignored because the reader prefers the snapshot.
    fs::remove(target / kMetaName, ignored);
    fs::remove(target / kDocumentName, ignored);
    return {};
}

}  // namespace

core::Result<DecodedDraft> decode_draft(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return core::fail(std::string(kTruncatedText));
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // overflow at 24 bits.
    std::uint64_t length = std::uint64_t(body[0]) | std::uint64_t(body[1]) << 8 |
                           std::uint64_t(body[2]) << 16 | std::uint64_t(body[3]) << 24;
    // With a 10-byte body 6 bytes remain: a length of 7 is refused, and 6 leaves an empty
    // document.
    if (body.size() - 4 < length) return core::fail(std::string(kTruncatedText));
    auto header =
        core::json_reader::parse_as(core::as_text(body.subspan(4, length)), read_draft_header);
    if (!header) return core::fail(header.error().text());
    // The document still points into the body, which must outlive the result.
    return DecodedDraft{std::move(*header), body.subspan(4 + length)};
}

core::Result<void> write_snapshot(Drafts& drafts, const fs::path& sessions, DraftHeader header,
                                  std::span<const std::uint8_t> document,
                                  const std::optional<RetryOrigin>& retry,
                                  const file_io::GrantedPaths& grants) {
    // The header was taken by value, so the caller's copy keeps its path.
    if (header.path && !grants.file(fs::path(*header.path))) header.path.reset();
    return write_locked(drafts, sessions, header, document, retry, OnDeleted::refuse);
}

core::Result<void> retain_cloud_retry(Drafts& drafts, const fs::path& sessions,
                                      std::string_view owner, std::string_view id,
                                      std::string_view version, std::string_view name,
                                      std::span<const std::uint8_t> content) {
    drafts.migrate_cloud_retries(sessions);
    // The version becomes a folder name on the next line, so it has to be a plain id and not
    // something like "../x".
    if (!core::is_hex_id(version)) return core::fail(std::string(kBadIdText));
    fs::path earlier = cloud_tree(sessions) / version;
    auto recorded = protected_owner(earlier);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // Only the owner and the bytes are compared, not the name or document id. An unreadable
    // snapshot or different content goes on to write_locked.
    if (*recorded && **recorded == owner) {
        auto snapshot = read_snapshot(earlier);
        if (snapshot && std::ranges::equal(snapshot->document(), content)) return {};
    }
    DraftHeader header;
    header.id = std::string(version);
    header.name = std::string(name);
    // No revision is passed in, so 0 is stored.
    header.cloud = CloudOrigin{std::string(owner), std::string(id), 0};
    header.cloud_retry = true;
    RetryOrigin origin{std::string(owner), std::string(id)};
    SORREL_TRY(write_locked(drafts, sessions, header, content, origin, OnDeleted::succeed));
    // Also reached when write_locked dropped the content of a deleted document, so there may be no
    // draft under this version.
    drafts.forget(version);
    return {};
}

core::Result<void> write_recovery_draft(Drafts& drafts, const OwnerCheck& check,
                                        const file_io::GrantedPaths& grants,
                                        std::span<const std::uint8_t> body) {
    auto decoded = decode_draft(body);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto sessions = drafts.sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    const DraftHeader& header = decoded->header;
    SORREL_TRY(check_draft_account(check, *sessions, header.id, Access::write));
    std::optional<RetryOrigin> retry;
    if (header.cloud_retry) {
        auto size = decoded->document.size();
        // Exactly the limit is accepted; an empty document gets the same text as an oversized one.
        if (size == 0 || size > file_io::FILE_POLICY->cloud_file_bytes)
            return core::fail(std::string(kRetryTooLargeText));
        if (!header.cloud || header.cloud->revision < 0)
            return core::fail(std::string(kNoRevisionText));
        // Tested before write_snapshot can clear an ungranted path, so a retry carrying any path
        // is refused rather than stored without it.
        if (header.path || !header.hash || !core::is_sha256_hex(*header.hash))
            return core::fail(std::string(kNoBaseHashText));
        // The earlier check went by the draft's id; this one asks about the owner the header
        // itself names.
        SORREL_TRY(check(header.cloud->owner));
        retry = RetryOrigin{header.cloud->owner, header.cloud->id};
    }
    // The retry holds its own copies of owner and id, so moving the header away leaves it intact.
    return write_snapshot(drafts, *sessions, std::move(decoded->header), decoded->document, retry,
                          grants);
}

}  // namespace recovery
