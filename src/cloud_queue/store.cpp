/*
 * Keeps each document's queued version as a JSON record plus a content file in one folder, and
 * moves records between pending and finished. New content enters through enqueue(), which writes
 * the bytes first and then merges them into the record under the folder lock. complete() and
 * remove_document() take versions out again, changing the record before they delete content.
 * Changes start from read_record() and end in save_record() or a removal, so the folder is the
 * shared state and nothing is cached in memory. sweep() later collects content that lost its
 * record.
 */
#include "cloud_queue/store.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "cloud_queue/ids.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/hex_ids.hpp"
#include "core/json_record.hpp"
#include "core/keyed_hash.hpp"
#include "file_io/frames.hpp"
#include "file_io/io_error.hpp"
#include "file_io/json_store.hpp"
#include "file_io/policy.hpp"
#include "file_io/read_file.hpp"
#include "file_io/replace.hpp"

namespace cloud_queue {

namespace jr = core::json_reader;
using file_io::fail_plain;
using file_io::IoError;

namespace {

constexpr std::string_view kInvalidQueue = "invalid backup queue";
constexpr std::string_view kInvalidFile = "invalid backup file";
constexpr std::string_view kSkipLine = "클라우드 저장 대기열 기록을 건너뜁니다";
// Where a conflict copy's name ends: " (이 기기 사본 2).hwp".
constexpr std::string_view kCopySuffix = " (이 기기 사본 ";

fs::path content_path(const fs::path& root, std::string_view version) {
    return content_file(root, version);
}

// The first check of a stored record that fails, if any.
bool breaks_rules(const Pending& r, const fs::path& path) {
    std::uint64_t max_bytes = file_io::FILE_POLICY->cloud_file_bytes;
    // The file's stem has to equal the stored id because save_record() derives the path from the
    // id: a record found under another name would be written back to a different file. Size 0 is
    // refused here just as enqueue() refuses empty bytes. The optional copy and move fields are
    // checked when present, since they later become file names or ids of other documents.
    return !valid_id(r.id) || !valid_id(r.version) ||
           core::utf8_lossy(path.stem().native()) != r.id || !core::is_sha256_hex(r.sha256) ||
           r.size < 1 || r.size > max_bytes || !valid_name(r.name) || r.base_revision < 0 ||
           (r.moved_to && !valid_id(*r.moved_to)) || (r.copy_id && !valid_id(*r.copy_id)) ||
           (r.copy_version && !valid_id(*r.copy_version)) ||
           (r.copy_name && !valid_name(*r.copy_name));
}

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
    // Steps over whole UTF-8 characters, so a cut never splits one. A sequence truncated at the
    // end of the text can carry the pointer past the end; the min() below pulls it back to the
    // last byte held.
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* at = begin;
    for (std::size_t n = 0; n < count && at < end; ++n) at = g_utf8_next_char(at);
    return text.substr(0, static_cast<std::size_t>(std::min(at, end) - begin));
}

// An error without a status of its own counts as 500, so a plain text failure reads "status 500:
// ..." in the skip line of all_records().
std::string diagnostic(const core::Error& error) {
    return "status " + std::to_string(error.status.value_or(500)) + ": " + error.message;
}

}  // namespace

// The set is built with an explicit length of 3: without it the string_view would stop at the NUL
// and NUL itself would no longer be refused.
bool valid_name(std::string_view name) {
    return !name.empty() &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path content_file(const fs::path& root, std::string_view version) {
    return root / (std::string(version) + ".bin");
}

// Used where the record on disk is already right and a leftover file costs nothing but space, so a
// failure here must not turn a finished step into an error.
void delete_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

namespace {

namespace jrec = core::json_record;
constexpr auto kWhenSet = jrec::Presence::when_set;

// One table drives both to_json() and parse_record(), so a key cannot be written under one name
// and read under another. Changing a key here changes the stored format: records already on disk
// would then lack the new key.
const jrec::Table<Pending> kPending{
    "struct Pending",
    {
        jrec::field<&Pending::id>("id"),
        jrec::field<&Pending::version>("version"),
        jrec::field<&Pending::name>("name"),
        jrec::field<&Pending::sha256>("sha256"),
        jrec::field<&Pending::size>("size"),
        jrec::field<&Pending::pending>("pending"),
        jrec::field<&Pending::base_revision>("baseRevision", jrec::Presence::defaulted),
        jrec::field<&Pending::moved_to>("movedTo", kWhenSet),
        jrec::field<&Pending::copy_name>("copyName", kWhenSet),
        jrec::field<&Pending::copy_id>("copyId", kWhenSet),
        jrec::field<&Pending::copy_version>("copyVersion", kWhenSet),
        jrec::field<&Pending::base_sha256>("baseSha256", kWhenSet),
    }};

}  // namespace

core::Json to_json(const Pending& r) {
    return kPending.write(r);
}

std::string record_text(const Pending& record) {
    return core::dump_json(to_json(record));
}

jr::Read<Pending> parse_record(std::string_view text) {
    return jr::parse_as(text, [](const jr::Node& node) { return kPending.read(node); });
}

core::Result<fs::path> root(const fs::path& data_dir, std::string_view account) {
    // Checked before the path is built, because the account becomes a folder name in it. "local"
    // is refused separately, even if it has the form of an id.
    if (!valid_id(account) || account == "local")
        return core::fail_status(400, "invalid backup owner");
    auto accounts = file_io::app_data_file(data_dir, "accounts");
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    return *accounts / std::string(account) / "backups";
}

fs::path manifest(const fs::path& root, std::string_view id) {
    return root / (std::string(id) + ".json");
}

// The file's text goes into the hash exactly as stored, with no trimming: "abc" and the path "/a"
// hash "abc:/a", while a trailing newline in the file would give a different id. A missing file is
// a normal answer, but other read errors and text that is not UTF-8 are failures.
core::Result<std::optional<std::string>> legacy_id(const fs::path& root, std::string_view path) {
    auto device = file_io::read_regular_file(root / "device");
    if (!device) {
        if (device.error().kind() == file_io::ErrorKind::NotFound)
            return std::optional<std::string>();
        return fail_plain(device.error());
    }
    std::string_view text = core::as_text(*device);
    if (!core::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
    core::Sha256 hash;
    hash.update(text);
    hash.update(":");
    hash.update(path);
    return std::optional<std::string>(core::hex_encode(hash.finish()));
}

// The result depends on the version alone, so read_record() can fill in a missing copy id on every
// read and get the same one each time without saving it. The 32 digits and four hyphens make 36
// characters.
std::string copy_document_id(std::string_view version) {
    std::string h = core::sha256_hex("copy:" + std::string(version));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

// Splits the name into a body and an ending, gives the ending its room first and cuts the body to
// what remains. With a limit of 10, "abcdefghijk.hwp" keeps ".hwp" (4 characters) and the first 6
// of the body: "abcdef.hwp". A name within the limit comes back unchanged, so applying this twice
// changes nothing more.
std::string fit_queued_name(std::string_view name) {
    const std::size_t limit = file_io::FILE_POLICY->cloud_name_limit;
    if (core::utf8_length(name) <= limit) return std::string(name);
    // The ending to keep: a conflict copy's suffix, else the extension.
    std::size_t split = name.rfind(kCopySuffix);
    if (split == std::string_view::npos) {
        split = name.rfind('.');
        // A name whose last dot is its first character, such as ".hwp", has no extension to keep;
        // it is cut from the end like a name without a dot.
        if (split == 0) split = std::string_view::npos;
    }
    if (split == std::string_view::npos) split = name.size();
    // The ending may take at most limit - 1 characters, which leaves room for at least one of the
    // body. The test for 0 stops the unsigned subtraction from wrapping to a huge count. Since the
    // ending is no longer than the limit, the subtraction in the next line cannot wrap either.
    std::string_view suffix = first_chars(name.substr(split), limit == 0 ? 0 : limit - 1);
    std::string_view prefix = first_chars(name.substr(0, split), limit - core::utf8_length(suffix));
    return std::string(prefix) + std::string(suffix);
}

core::Result<core::FileLock> lock_files(const fs::path& root, std::stop_token stop) {
    std::error_code ec;
    // The lock file lies inside the folder, so the folder has to exist before the lock can be
    // taken. A folder that is already there is no error.
    fs::create_directories(root, ec);
    if (ec) return fail_plain(IoError::os(ec.value()));
    auto lock = lock_queue_folder(root, std::move(stop));
    if (!lock) return fail_plain(IoError::from(lock.error()));
    return std::move(*lock);
}

// Tells three outcomes apart: a record, no file (an empty optional), and a file that cannot be
// used (an error). Callers rely on this, because treating an unusable record as a missing one
// would let them overwrite it.
core::Result<std::optional<Pending>> read_record(const fs::path& path) {
    auto bytes = file_io::read_regular_file(path);
    if (!bytes) {
        if (bytes.error().kind() == file_io::ErrorKind::NotFound) return std::optional<Pending>();
        return fail_plain(bytes.error());
    }
    auto parsed = parse_record(core::as_text(*bytes));
    if (!parsed) return core::fail(parsed.error().text());
    Pending r = std::move(*parsed);
    if (breaks_rules(r, path)) return core::fail(std::string(kInvalidQueue));
    // The changes from here on are made in memory and reach the disk when a caller saves the
    // record. Names are shortened after the rules are checked, so a stored name that is merely too
    // long is accepted and cut.
    r.name = fit_queued_name(r.name);
    if (r.copy_name) {
        r.copy_name = fit_queued_name(*r.copy_name);
        // A pending copy that has a name but lacks an id or a version gets both from the record's
        // version. From then on copy_id is set, which is what upload.cpp tests to see that the
        // version already became a copy. A finished record is left as it was stored.
        if (r.pending) {
            if (!r.copy_id) r.copy_id = copy_document_id(r.version);
            if (!r.copy_version) r.copy_version = r.version;
        }
    }
    return std::optional<Pending>(std::move(r));
}

// The target file comes from record.id, not from the path the record was read from. A caller that
// redirects work to another document therefore has to set the id first, as record_enqueued() does.
core::Status save_record(const fs::path& root, const Pending& record) {
    std::string text = record_text(record);
    auto written = file_io::write_atomic_matching(manifest(root, record.id), core::as_bytes(text));
    if (!written) return fail_plain(written.error());
    return {};
}

core::Result<Listing> all_records(const fs::path& root) {
    Listing out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        // A queue folder that was never created simply holds no records.
        if (ec == std::errc::no_such_file_or_directory) return out;
        return fail_plain(IoError::os(ec.value()));
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail_plain(IoError::os(ec.value()));
        const fs::path& path = it->path();
        // Leaves out content files, the lock file and temporaries ending in ".writing", whose last
        // extension is something else.
        if (path.extension() != ".json") continue;
        auto record = read_record(path);
        if (!record) {
            // One write, so that lines of several threads never interleave.
            std::string line = std::string(kSkipLine) + " " + core::utf8_lossy(path.native()) +
                               ": " + diagnostic(record.error()) + "\n";
            std::fputs(line.c_str(), stderr);
            out.skipped = true;
            continue;
        }
        // A record deleted between the listing and the read comes back empty. It is dropped
        // without setting `skipped`, since nothing unreadable is left behind.
        if (*record) out.records.push_back(std::move(**record));
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops. Without
    // this check a listing broken off halfway would pass for a complete one, and sweep() would
    // take the missing records' content for orphans.
    if (ec) return fail_plain(IoError::os(ec.value()));
    return out;
}

core::Result<std::vector<Pending>> records(const fs::path& root) {
    auto listing = all_records(root);
    if (!listing) return std::unexpected(std::move(listing.error()));
    std::vector<Pending> out;
    for (Pending& r : listing->records)
        if (r.pending) out.push_back(std::move(r));
    return out;
}

// Works in two phases: content and digest without the lock, then the merge in record_enqueued()
// under it. A long write of a large document thus does not keep other users of the folder waiting.
core::Result<Pending> enqueue(const fs::path& root, std::string_view id, std::int64_t base_revision,
                              const std::optional<std::string>& base_sha256, std::string_view name,
                              std::span<const std::uint8_t> bytes, std::stop_token stop) {
    // All arguments are checked before the folder is created or a byte is written. A file of
    // exactly cloud_file_bytes is still accepted.
    if (!valid_id(id) || base_revision < 0 || !valid_name(name) || bytes.empty() ||
        bytes.size() > file_io::FILE_POLICY->cloud_file_bytes)
        return core::fail_status(413, std::string(kInvalidFile));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail_plain(IoError::os(ec.value()));

    // The fresh random version gives each call its own content file, so the unlocked write below
    // cannot collide with another call for the same document.
    std::string version = core::random_hex(16);
    fs::path content = content_path(root, version);
    // The digest is only needed for the record, so it is computed on a
    // thread of its own while the content goes to disk: the hash of a large
    // document then costs no time beside the write and its flush.
    std::string sha256;
    std::jthread hashing([&sha256, bytes] { sha256 = core::sha256_hex(bytes); });
    // Written before the lock is taken: the record that will refer to it is
    // the only step that needs the lock.
    auto written = file_io::write_atomic_matching(content, bytes);
    // The digest may be read only after this join; before it the thread may still be writing the
    // string. `bytes` is a view, so the caller's buffer also has to stay alive up to here.
    hashing.join();
    if (!written) return fail_plain(written.error());

    // The lambda bounds the lock's lifetime: it is released on return, before the cleanup below.
    // Failure to get the lock, a full queue and a failed merge all arrive as one error, so the
    // content is removed in a single place.
    auto merged = [&]() -> core::Result<Pending> {
        auto lock = lock_files(root, stop);
        if (!lock) return std::unexpected(std::move(lock.error()));
        return record_enqueued(root, id, base_revision, base_sha256, name, version, sha256,
                               bytes.size());
    }();
    if (!merged) delete_quietly(content);
    return merged;
}

// Expects the caller to hold the folder lock and the content to be on disk already. It finds the
// record the version belongs to, checks the quota, settles name and base against what the record
// knows, saves, and then drops the superseded content. The returned record can carry another id
// than the one passed in.
core::Result<Pending> record_enqueued(const fs::path& root, std::string_view id,
                                      std::int64_t base_revision,
                                      const std::optional<std::string>& base_sha256,
                                      std::string_view name, std::string_view version,
                                      std::string_view sha256, std::uint64_t size) {
    std::string new_name = fit_queued_name(name);
    std::optional<std::string> base_hash;
    // A hash of any other length is treated as unknown. The version is still queued, but
    // resolve_conflict() cannot then recognise a head whose content did not change.
    if (base_sha256 && base_sha256->size() == 64) base_hash = base_sha256;

    std::string target(id);
    auto found = read_record(manifest(root, target));
    if (!found) return std::unexpected(std::move(found.error()));
    std::optional<Pending> current = std::move(*found);

    // A conflict copy took over this document's edits: work from before the
    // move belongs to the copy, as new work there.
    if (current && current->moved_to && base_revision <= current->base_revision) {
        target = *current->moved_to;
        found = read_record(manifest(root, target));
        if (!found) return std::unexpected(std::move(found.error()));
        current = std::move(*found);
        // The old base counted revisions of the original document and means nothing for the copy,
        // so the work starts at 0 without a hash. If the copy's record is already committed at
        // revision 1, the merge below raises the base to 1 and takes the hash from that record.
        base_revision = 0;
        base_hash.reset();
        if (current) new_name = current->name;
    }

    auto pending = records(root);
    if (!pending) return std::unexpected(std::move(pending.error()));
    std::uint64_t total = size;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The target's own pending version is left out because the new one replaces it. The sum stops
    // at the largest value instead of wrapping, as a wrapped sum would look small and pass. With
    // 9,000,000,000 bytes pending elsewhere, a version of 1,000,000,000 just fits and one byte
    // more is refused.
    for (const Pending& r : *pending)
        if (r.id != target) total = r.size > kMax - total ? kMax : total + r.size;
    if (total > kQueueQuota) return core::fail_status(413, "backup queue is full");

    // The record knows a newer base than the page did: it lends its name and
    // that base's hash.
    if (current && current->base_revision > base_revision) {
        new_name = current->name;
        // For a finished record the base is its own content, so its digest serves. For a pending
        // one that content has not been committed yet, and the hash it was made from is passed on
        // instead.
        base_hash =
            current->pending ? current->base_sha256 : std::optional<std::string>(current->sha256);
    }

    // Built from scratch rather than edited, so `moved_to` is dropped: a version based on a newer
    // revision than the move gives the document its own line of edits again.
    Pending next;
    next.id = target;
    next.version = std::string(version);
    next.name = std::move(new_name);
    next.sha256 = std::string(sha256);
    next.size = size;
    next.pending = true;
    // The base never goes backwards: with 4 in the record and 3 from the page, 4 is kept.
    next.base_revision = current ? std::max(base_revision, current->base_revision) : base_revision;
    // A conflict copy still pending goes on with its newer versions, unless
    // the version is made from a newer base than the copy's.
    if (current && current->pending && current->base_revision >= base_revision) {
        next.copy_name = current->copy_name;
        next.copy_id = current->copy_id;
        next.copy_version = current->copy_version;
    }
    next.base_sha256 = std::move(base_hash);

    // The new record must be on disk before the old content goes. In the other order, a crash in
    // between would leave a record pointing at a missing file.
    if (auto saved = save_record(root, next); !saved) return std::unexpected(saved.error());
    // When the same version is recorded again, the old content is also the new one and has to
    // stay.
    if (current && current->version != next.version)
        delete_quietly(content_path(root, current->version));
    return next;
}

// `record` is the caller's earlier snapshot, so the stored record is read again and may have moved
// on. Needs the folder lock, because it reads, changes and saves.
core::Status complete(const fs::path& root, const Pending& record,
                      std::optional<std::int64_t> committed) {
    auto found = read_record(manifest(root, record.id));
    if (!found) return std::unexpected(std::move(found.error()));
    if (std::optional<Pending>& current = *found) {
        if (current->version == record.version) {
            current->pending = false;
            // Without a commit the old base stays, because no new revision is known.
            if (committed) current->base_revision = *committed;
            if (auto saved = save_record(root, *current); !saved) return saved;
        } else if (committed && current->pending &&
                   current->base_revision == record.base_revision) {
            // A newer version made from the same base now builds on the
            // commit that just landed.
            current->base_revision = *committed;
            current->base_sha256 = record.sha256;
            if (auto saved = save_record(root, *current); !saved) return saved;
        }
    }
    // Also reached when the record is gone or stands for a newer version, as this version's
    // content is finished with in those cases too. A failed save returns earlier and leaves the
    // content in place.
    delete_quietly(content_path(root, record.version));
    return {};
}

// Compares versions alone; the pending flag plays no part. As it takes the folder lock itself, it
// must not be called while the caller holds that lock.
core::Result<bool> still_queued(const fs::path& root, const Pending& record, std::stop_token stop) {
    auto lock = lock_files(root, std::move(stop));
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto found = read_record(manifest(root, record.id));
    if (!found) return std::unexpected(std::move(found.error()));
    return *found && (*found)->version == record.version;
}

core::Result<core::Bytes> queued_bytes(const fs::path& root, const Pending& record) {
    auto bytes = file_io::read_regular_file(content_path(root, record.version));
    if (!bytes) return fail_plain(bytes.error());
    // The length is compared first, so a truncated file is refused without hashing it.
    if (bytes->size() != record.size || core::sha256_hex(*bytes) != record.sha256)
        return core::fail("backup queue checksum mismatch");
    return std::move(*bytes);
}

// The name is taken whatever the base is, but the revision moves only on a match: after a rename
// from 4 to 5, a record at 4 goes to 5, while one at 3 keeps 3 and so still shows that it is
// behind. The name is stored in full and shortened by the next read_record().
core::Status rename_queued(const fs::path& root, std::string_view id, std::string_view name,
                           std::int64_t expected_revision, std::int64_t new_revision) {
    auto found = read_record(manifest(root, id));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return {};
    Pending& r = **found;
    if (r.base_revision == expected_revision) r.base_revision = new_revision;
    r.name = std::string(name);
    return save_record(root, r);
}

core::Status remove_document(const fs::path& root, std::string_view id) {
    auto found = read_record(manifest(root, id));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return {};
    std::error_code ec;
    // Removed before the content, so a stop in between leaves an orphan for sweep() rather than a
    // record without content. If this removal fails, the content stays with its record.
    fs::remove(manifest(root, id), ec);
    if (ec) return fail_plain(IoError::os(ec.value()));
    delete_quietly(content_path(root, (*found)->version));
    return {};
}

namespace {

// What a writer killed while storing a version's content leaves behind: the
// temporary ".<version>.bin.<pid>-<n>.writing" of a version this store made
// (32 lowercase hex digits), whose writing process no longer runs. Each
// version has a fresh name, so no later write of the same file ever finds
// it; and no record can refer to it.
bool abandoned_content(std::string_view file) {
    constexpr std::size_t kVersionDigits = 32;
    constexpr std::string_view kExtension = ".bin";
    // A dot, 32 digits and ".bin" make 37 characters, and a temporary needs a writer's part after
    // them. The length test comes first so that file[0] and the substr below stay within the name.
    if (file.size() <= 1 + kVersionDigits + kExtension.size() || file[0] != '.') return false;
    std::string_view target = file.substr(1, kVersionDigits + kExtension.size());
    if (!target.ends_with(kExtension) || !lowercase_hex(target.substr(0, kVersionDigits)))
        return false;
    return file_io::abandoned_temporary(file, target);
}

}  // namespace

// Reads the records first and the folder second, without a lock. A version enqueued in between is
// missing from `keep`, and its file's recent change time is what protects it.
core::Result<std::size_t> sweep(const fs::path& root, std::chrono::system_clock::time_point now) {
    auto listing = all_records(root);
    if (!listing) return std::unexpected(std::move(listing.error()));
    // An unreadable record could refer to any of the content files, so nothing counts as an orphan
    // until it can be read again.
    if (listing->skipped) return 0;
    // Names from the stored records: a hash they cannot steer.
    std::unordered_set<std::string, core::KeyedHash, std::equal_to<>> keep;
    // Finished records protect nothing: content that complete() failed to delete is collected
    // here.
    for (const Pending& r : listing->records)
        if (r.pending) keep.insert(r.version + ".bin");

    std::size_t deleted = 0;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail_plain(IoError::os(ec.value()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail_plain(IoError::os(ec.value()));
        std::string file = core::utf8_lossy(it->path().filename().native());
        bool orphan = file.size() > 3 && file.ends_with(".bin") && !keep.contains(file);
        if (!orphan) {
            if (!abandoned_content(file)) continue;
            // Only the writer's own kind of file: never a folder or a link
            // that happens to carry such a name.
            std::error_code kind_ec;
            // symlink_status() looks at the entry itself, where status() would follow a link and
            // report its target.
            if (it->symlink_status(kind_ec).type() != fs::file_type::regular) continue;
        }
        std::error_code time_ec;
        auto changed = fs::last_write_time(it->path(), time_ec);
        // A file whose time cannot be read, perhaps because it just vanished, is left for a later
        // run.
        if (time_ec) continue;
        auto when = std::chrono::file_clock::to_sys(changed);
        // Whole seconds count: a file changed 299.9 seconds ago floors to 299 and stays, one of
        // exactly 300 goes. A time ahead of `now`, as after a clock change, gives no usable age,
        // so the file stays.
        if (when > now || std::chrono::floor<std::chrono::seconds>(now - when) < kSweepAge)
            continue;
        std::error_code removed;
        // Counts files that really went. A failed removal ends neither the loop nor the sweep.
        if (fs::remove(it->path(), removed)) ++deleted;
    }
    if (ec) return fail_plain(IoError::os(ec.value()));
    return deleted;
}

}  // namespace cloud_queue
