/*
 * Defines how a draft lies on disk and how it is read back. read_snapshot loads either one framed
 * file or a separate document and header file into a Snapshot; its header text goes to
 * parse_stored_header, and header and document together give the version by which callers notice a
 * change. The functions keep no state and take no locks, so ordering against other threads and
 * processes is up to the callers.
 */
#include "recovery/store.hpp"

#include <charconv>

#include "core/crypto.hpp"
#include "core/hex_ids.hpp"
#include "core/json_record.hpp"
#include "file_io/frames.hpp"
#include "file_io/read_file.hpp"

namespace recovery {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

fs::path cloud_tree(const fs::path& sessions) {
    // The cloud tree is a sibling of the sessions tree. The path must not end in a slash: the
    // parent of "/d/s/" is "/d/s", which would put the cloud tree inside the sessions tree.
    return sessions.parent_path() / kCloudTreeName;
}

bool inside(const fs::path& path, const fs::path& tree) {
    auto p = path.begin();
    // Compares whole components, not text: "/a/bc" is not inside "/a/b", while a path is inside
    // itself. Links and ".." are not resolved.
    for (auto t = tree.begin(); t != tree.end(); ++t, ++p) {
        if (p == path.end() || *p != *t) return false;
    }
    return true;
}

core::Result<fs::path> existing_dir(const fs::path& sessions, std::string_view id) {
    // The id becomes a folder name, so anything but a hex id is refused before it is joined to a
    // path.
    if (!core::is_hex_id(id)) return core::fail(std::string(kBadIdText));
    fs::path cloud = cloud_tree(sessions) / id;
    std::error_code ec;
    if (fs::is_directory(cloud, ec)) return cloud;
    // Returned without a look at the disk, so success does not mean that the folder exists. When
    // both trees hold the id, the cloud tree has already won.
    return sessions / id;
}

namespace {

namespace jrec = core::json_record;

const jrec::Table<CloudOrigin> kCloudOrigin{
    "struct CloudOrigin",
    {jrec::field<&CloudOrigin::owner>("owner"), jrec::field<&CloudOrigin::id>("id"),
     jrec::field<&CloudOrigin::revision>("revision")}};

// Only read: the page's description of a draft.
const jrec::Table<DraftHeader> kDraftHeader{
    "struct DraftHeader",
    {jrec::field<&DraftHeader::id>("id"), jrec::field<&DraftHeader::name>("name"),
     jrec::field<&DraftHeader::path>("path", jrec::Presence::when_set),
     jrec::field<&DraftHeader::hash>("hash", jrec::Presence::when_set),
     jrec::field<&DraftHeader::cloud>("cloud", jrec::Presence::when_set),
     jrec::field<&DraftHeader::backup_copy>("backupCopy", jrec::Presence::when_set),
     jrec::field<&DraftHeader::cloud_retry>("cloudRetry", jrec::Presence::when_set)}};

// In the order the array form gives the values; written in kStoredOrder.
const jrec::Table<StoredHeader> kStoredHeader{
    "struct Meta",
    {jrec::field<&StoredHeader::name>("name"),
     jrec::field<&StoredHeader::path>("path", jrec::Presence::defaulted),
     jrec::field<&StoredHeader::hash>("hash", jrec::Presence::when_set),
     jrec::field<&StoredHeader::cloud>("cloud", jrec::Presence::when_set),
     jrec::field<&StoredHeader::backup_copy>("backupCopy", jrec::Presence::when_set),
     jrec::field<&StoredHeader::draft_hash>("draftHash", jrec::Presence::when_set),
     jrec::field<&StoredHeader::cloud_retry>("cloudRetry", jrec::Presence::when_set)}};

// The stored header ends with the draft hash: it is appended to the page's
// header, which the array form's order predates.
constexpr std::initializer_list<std::size_t> kStoredOrder{0, 1, 2, 3, 4, 6, 5};

// The one field the owner lookup reads, whatever else the header holds.
struct CloudOnly {
    std::optional<CloudOrigin> cloud;
};
const jrec::Table<CloudOnly> kCloudOnly{
    "struct Meta", {jrec::field<&CloudOnly::cloud>("cloud", jrec::Presence::when_set)}};

}  // namespace

jr::Read<CloudOrigin> read_cloud_origin(const jr::Node& node) {
    return kCloudOrigin.read(node);
}

jr::Read<DraftHeader> read_draft_header(const jr::Node& node) {
    return kDraftHeader.read(node);
}

core::Json to_json(const CloudOrigin& origin) {
    return kCloudOrigin.write(origin);
}

std::string stored_header(const DraftHeader& header, std::string_view draft_hash) {
    // Filled by position, so the values must follow the order of StoredHeader's members; path and
    // hash swapped would not be noticed by the compiler if their types agree. The id is left out,
    // as the folder's name carries it.
    const StoredHeader stored{header.name,       header.path,        header.hash,
                              header.cloud,      header.backup_copy, std::string(draft_hash),
                              header.cloud_retry};
    // The order matters beyond looks: the header text is part of the version, so another order
    // would give the same draft another version.
    return core::dump_json(jrec::write_in_order(kStoredHeader, stored, kStoredOrder));
}

std::optional<StoredHeader> parse_stored_header(std::string_view text) {
    auto header = jr::parse_as(text, [](const jr::Node& node) { return kStoredHeader.read(node); });
    // Header text that is not valid JSON, or does not fit the table, gives none; describe then
    // lists the draft as anonymous.
    if (!header) return std::nullopt;
    return std::move(*header);
}

core::Bytes Snapshot::take_document() && {
    // Shifts the document to the front of the same buffer, so no second one is needed. The method
    // takes an rvalue because the snapshot has given its bytes away afterwards.
    if (offset) bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    offset = 0;
    return std::move(bytes);
}

core::Result<Snapshot> read_snapshot(const fs::path& folder) {
    Snapshot snapshot;
    fs::path framed = folder / kSnapshotName;
    auto whole = file_io::read_regular_file(framed);
    if (whole) {
        const core::Bytes& b = *whole;
        if (b.size() < 4) return core::fail(std::string(kTruncatedText));
        // The length is little-endian: bytes 5, 1, 0, 0 give 5 + 256 = 261, so the document starts
        // at offset 265. Each byte is widened before its shift, which keeps the top one out of the
        // sign bit of an int.
        std::uint64_t length = std::uint64_t(b[0]) | std::uint64_t(b[1]) << 8 |
                               std::uint64_t(b[2]) << 16 | std::uint64_t(b[3]) << 24;
        // The size is at least 4 here, so the subtraction cannot wrap. A 10-byte file may hold a
        // header of up to 6 bytes; at exactly 6 the document is empty.
        if (b.size() - 4 < length) return core::fail(std::string(kTruncatedText));
        // Copied out before the buffer is moved below, since b refers to that same buffer.
        snapshot.header.assign(reinterpret_cast<const char*>(b.data()) + 4, length);
        snapshot.offset = 4 + length;
        snapshot.bytes = std::move(*whole);
        snapshot.source = std::move(framed);
        return snapshot;
    }
    // Only a missing framed file leads on to the separate files. A truncated or unreadable one is
    // a failure, so their content is not given in its place.
    if (whole.error().kind() != file_io::ErrorKind::NotFound)
        return core::fail(whole.error().plain_text());
    fs::path document = folder / kDocumentName;
    auto bytes = file_io::read_regular_file(document);
    if (!bytes) return core::fail(bytes.error().plain_text());
    // A header file that is missing or unreadable leaves the header empty, and the document can
    // still be recovered.
    if (auto meta = file_io::read_regular_file(folder / kMetaName))
        snapshot.header.assign(meta->begin(), meta->end());
    snapshot.bytes = std::move(*bytes);
    // The document's path, not the header's: describe takes the draft's time from it.
    snapshot.source = std::move(document);
    return snapshot;
}

std::string draft_version(std::string_view first, std::string_view second) {
    core::Sha256 hash;
    // No separator goes between the parts, so "ab" with "c" gives the same version as "a" with
    // "bc". A first part of fixed length, such as a hex digest, keeps different pairs apart.
    hash.update(first);
    hash.update(second);
    return core::hex_encode(hash.finish());
}

std::string version_of(const Snapshot& snapshot) {
    return version_of(core::sha256_hex(snapshot.document()), snapshot.header);
}

core::Result<std::optional<std::string>> protected_owner(const fs::path& folder) {
    auto bytes = file_io::read_regular_file(folder / kCloudOwnerName);
    if (!bytes) {
        // No owner file is a success without a value, which callers must keep apart from the
        // failure below.
        if (bytes.error().kind() == file_io::ErrorKind::NotFound) return std::nullopt;
        return core::fail(bytes.error().plain_text());
    }
    // Taken whole and untrimmed: a trailing newline would be part of the owner, and an empty file
    // gives an empty owner, not none.
    std::string text(bytes->begin(), bytes->end());
    if (!core::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

std::optional<std::string> cloud_owner(const fs::path& folder) {
    auto snapshot = read_snapshot(folder);
    // An unreadable draft gives the same answer as one without a cloud owner, so none does not
    // prove that the draft belongs to no account.
    if (!snapshot) return std::nullopt;
    auto read =
        jr::parse_as(snapshot->header, [](const jr::Node& node) { return kCloudOnly.read(node); });
    if (!read || !read->cloud) return std::nullopt;
    return std::move(read->cloud->owner);
}

fs::path deleted_marker(const fs::path& folder, std::string_view owner, std::string_view id) {
    core::Sha256 hash;
    hash.update(owner);
    // The zero byte separates the parts, so owner "ab" with id "c" and owner "a" with id "bc" get
    // different markers. The length is given because a view built from "\0" alone would be empty.
    hash.update(std::string_view("\0", 1));
    hash.update(id);
    // The hex digest makes a valid file name whatever characters the owner and id contain.
    return folder / (std::string(kDeletedMarkerPrefix) + core::hex_encode(hash.finish()));
}

}  // namespace recovery
