/*
 * Turns draft folders on disk into the entries the page is offered. describe tests one folder and
 * builds its entry, scan_leftovers runs it over one tree, list_leftovers joins both trees, and
 * list_recovery_drafts narrows the result to the account at hand and grants file paths. A folder
 * that fails a test is dropped without an error, so one damaged draft does not hide the others.
 */
#include "recovery/leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/json_record.hpp"
#include "file_io/grants.hpp"
#include "file_io/policy.hpp"

namespace recovery {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

namespace {

// Milliseconds since 1970 of the file's modification, cut to whole
// milliseconds; none when unreadable or before 1970.
std::optional<double> saved_at(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    // The nanoseconds are divided as integers: 1700000000 s and 123999999 ns give 1700000000123. A
    // double holds whole numbers of this size exactly.
    std::int64_t ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return static_cast<double>(ms);
}

std::optional<LeftoverDraft> describe(const Drafts& drafts, const fs::directory_entry& entry,
                                      const IdSet& excluded,
                                      const std::optional<std::string>& filter, bool cloud) {
    std::string id = entry.path().filename().string();
    // The id is sent to the page as JSON text, so a folder name that is not UTF-8 cannot be
    // offered.
    if (!core::is_valid_utf8(id) || excluded.contains(id)) return std::nullopt;
    std::error_code ec;
    // Also drops plain files in the tree, such as the tree lock.
    if (!fs::is_directory(entry.path(), ec)) return std::nullopt;
    const fs::path& folder = entry.path();
    if (drafts.locked_elsewhere(folder, id)) return std::nullopt;
    auto recorded = protected_owner(folder);
    // An owner file that exists but cannot be read hides the draft; treating it as absent would
    // show an account's draft to everyone.
    if (!recorded) return std::nullopt;
    // In the cloud tree the owner file is required, while in the sessions tree its absence is
    // normal.
    if (cloud && !*recorded) return std::nullopt;
    // Compares two optionals, so a draft without an owner file fails the filter too.
    if (filter && *recorded != filter) return std::nullopt;
    auto snapshot = read_snapshot(folder);
    if (!snapshot) return std::nullopt;
    std::optional<StoredHeader> meta = parse_stored_header(snapshot->header);
    if (filter && !(meta && meta->cloud_retry && meta->cloud && meta->cloud->owner == *filter))
        return std::nullopt;

    // Computed once for two uses: the version, and the test of the header's draftHash below.
    std::string digest = core::sha256_hex(snapshot->document());
    LeftoverDraft draft;
    draft.id = std::move(id);
    draft.version = version_of(digest, snapshot->header);
    draft.protected_owner = std::move(*recorded);
    // This owner counts even if the header's hash does not match, since it can only narrow who
    // sees the draft.
    if (meta && !draft.protected_owner && meta->cloud) draft.cloud_owner = meta->cloud->owner;

    // A missing draftHash is accepted for a normal draft but not for a cloud retry: without the
    // hash the first gets full, the second anonymous. With a wrong hash the first drops to
    // name_and_path and the second is again anonymous.
    enum class Trust { full, name_and_path, anonymous } trust = Trust::anonymous;
    if (meta) {
        bool matches = meta->draft_hash && *meta->draft_hash == digest;
        if (meta->cloud_retry)
            trust = matches ? Trust::full : Trust::anonymous;
        else
            trust = (!meta->draft_hash || matches) ? Trust::full : Trust::name_and_path;
    }
    if (trust == Trust::anonymous) {
        draft.name = kAnonymousName;
    } else {
        // meta is set here, because a level above anonymous is given only to a parsed header.
        draft.name = std::move(meta->name);
        draft.path = std::move(meta->path);
    }
    if (trust == Trust::full) {
        draft.hash = std::move(meta->hash);
        draft.cloud = std::move(meta->cloud);
        draft.backup_copy = meta->backup_copy;
        draft.cloud_retry = meta->cloud_retry;
        draft.trusted = true;
    }
    draft.is_protected = draft.account().has_value();

    auto when = saved_at(snapshot->source);
    // The file may have vanished since it was read; without a time the draft cannot be sorted and
    // is dropped.
    if (!when) return std::nullopt;
    draft.saved_at = *when;
    return draft;
}

namespace jrec = core::json_record;

// The page's form; what the draft keeps inside the process is not in it.
const jrec::Table<LeftoverDraft> kLeftoverDraft{
    "struct LeftoverDraft",
    {jrec::field<&LeftoverDraft::id>("id"), jrec::field<&LeftoverDraft::name>("name"),
     jrec::field<&LeftoverDraft::path>("path", jrec::Presence::defaulted),
     jrec::field<&LeftoverDraft::hash>("hash", jrec::Presence::when_set),
     jrec::field<&LeftoverDraft::cloud>("cloud", jrec::Presence::when_set),
     jrec::field<&LeftoverDraft::backup_copy>("backupCopy", jrec::Presence::when_set),
     jrec::field<&LeftoverDraft::saved_at>("savedAt"),
     jrec::field<&LeftoverDraft::version>("version"),
     jrec::field<&LeftoverDraft::is_protected>("protected", jrec::Presence::when_set)}};

void newest_first(std::vector<LeftoverDraft>& drafts) {
    std::stable_sort(
        drafts.begin(), drafts.end(),
        [](const LeftoverDraft& a, const LeftoverDraft& b) { return a.saved_at > b.saved_at; });
}

}  // namespace

core::Json to_json(const LeftoverDraft& draft) {
    return kLeftoverDraft.write(draft);
}

jr::Read<LeftoverDraft> read_leftover(const jr::Node& node) {
    // The fields kept inside the process stay at their defaults, so trusted is false and grantable
    // refuses a draft read back this way.
    return kLeftoverDraft.read(node);
}

std::vector<LeftoverDraft> scan_leftovers(const Drafts& drafts, const fs::path& tree,
                                          const IdSet& excluded,
                                          const std::optional<std::string>& filter,
                                          bool cloud_tree) {
    std::vector<LeftoverDraft> out;
    std::error_code ec;
    fs::directory_iterator entries(tree, ec);
    // A tree that is missing or cannot be opened counts as one without drafts.
    if (ec) return out;
    for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) break;
        if (auto draft = describe(drafts, *entries, excluded, filter, cloud_tree))
            out.push_back(std::move(*draft));
    }
    newest_first(out);
    return out;
}

std::vector<LeftoverDraft> list_leftovers(Drafts& drafts, const fs::path& sessions,
                                          const IdSet& excluded) {
    // Runs before both scans, so a moved draft is found once, in the cloud tree. One whose move
    // failed is still listed, because the sessions scan accepts folders with an owner file.
    drafts.migrate_cloud_retries(sessions);
    auto out = scan_leftovers(drafts, sessions, excluded, std::nullopt, false);
    auto cloud = scan_leftovers(drafts, cloud_tree(sessions), excluded, std::nullopt, true);
    out.insert(out.end(), std::make_move_iterator(cloud.begin()),
               std::make_move_iterator(cloud.end()));
    // Two sorted lists joined are not sorted: times 9, 5 and 7 need this second pass to become 9,
    // 7, 5. At equal times the stable sort keeps the joined order.
    newest_first(out);
    return out;
}

bool grantable(const LeftoverDraft& draft) {
    if (!draft.trusted || !draft.path) return false;
    fs::path path(*draft.path);
    if (!file_io::has_extension(path, file_io::FILE_POLICY->document_extensions)) return false;
    struct stat st {};
    // lstat examines a link itself where stat would follow it, so a link with a document's name is
    // refused.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Result<std::vector<LeftoverDraft>> list_recovery_drafts(
    Drafts& drafts, const OwnerCheck& check, file_io::GrantedPaths& grants,
    const std::optional<std::string>& owner) {
    // These ids must be excluded explicitly, since locked_elsewhere answers false for drafts this
    // process owns.
    IdSet owned = drafts.owned();
    auto sessions = drafts.sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    std::vector<LeftoverDraft> visible;
    for (LeftoverDraft& draft : list_leftovers(drafts, *sessions, owned)) {
        const auto& account = draft.account();
        // The session check comes last, so it runs only for a draft whose account equals the given
        // owner; without an owner, account drafts are hidden unchecked.
        if (account && !(owner && *account == *owner && check(*owner))) continue;
        visible.push_back(std::move(draft));
    }
    // Collected from the visible drafts alone, so a draft hidden from this owner grants no path.
    std::vector<fs::path> paths;
    for (const LeftoverDraft& draft : visible)
        if (grantable(draft)) paths.emplace_back(*draft.path);
    grants.grant_files(paths);
    return visible;
}

}  // namespace recovery
