#include "recovery/leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "file_io/grants.hpp"
#include "file_io/policy.hpp"

namespace recovery {

namespace fs = std::filesystem;
namespace jr = core::json_reader;

namespace {

// A stored header as the listing reads it.
struct Meta {
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> hash;
    std::optional<CloudOrigin> cloud;
    std::optional<bool> backup_copy;
    std::optional<std::string> draft_hash;
    bool cloud_retry = false;
};

std::optional<Meta> parse_meta(std::string_view text) {
    auto node = jr::parse(text);
    if (!node) return std::nullopt;
    Meta meta;
    jr::Field retry = jr::bool_field("cloudRetry", meta.cloud_retry);
    retry.required = false;
    const jr::Field fields[] = {
        jr::string_field("name", meta.name),
        nullable_field("path", meta.path, jr::read_string),
        nullable_field("hash", meta.hash, jr::read_string),
        nullable_field("cloud", meta.cloud, read_cloud_origin),
        nullable_field("backupCopy", meta.backup_copy, jr::read_bool),
        nullable_field("draftHash", meta.draft_hash, jr::read_string),
        retry,
    };
    if (!jr::read_record(*node, "struct Meta", fields)) return std::nullopt;
    return meta;
}

// Milliseconds since 1970 of the file's modification, cut to whole
// milliseconds; none when unreadable or before 1970.
std::optional<double> saved_at(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    std::int64_t ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return static_cast<double>(ms);
}

std::optional<LeftoverDraft> describe(const Drafts& drafts, const fs::directory_entry& entry,
                                      const IdSet& excluded,
                                      const std::optional<std::string>& filter, bool cloud) {
    std::string id = entry.path().filename().string();
    if (!core::is_valid_utf8(id) || excluded.contains(id)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(entry.path(), ec)) return std::nullopt;
    const fs::path& folder = entry.path();
    if (drafts.locked_elsewhere(folder, id)) return std::nullopt;
    auto recorded = protected_owner(folder);
    if (!recorded) return std::nullopt;
    if (cloud && !*recorded) return std::nullopt;
    if (filter && *recorded != filter) return std::nullopt;
    auto snapshot = read_snapshot(folder);
    if (!snapshot) return std::nullopt;
    std::optional<Meta> meta = parse_meta(snapshot->header);
    if (filter && !(meta && meta->cloud_retry && meta->cloud && meta->cloud->owner == *filter))
        return std::nullopt;

    std::string digest = core::sha256_hex(snapshot->document());
    LeftoverDraft draft;
    draft.id = std::move(id);
    draft.version = version_of(digest, snapshot->header);
    draft.protected_owner = std::move(*recorded);
    if (meta && !draft.protected_owner && meta->cloud) draft.cloud_owner = meta->cloud->owner;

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
    if (!when) return std::nullopt;
    draft.saved_at = *when;
    return draft;
}

void newest_first(std::vector<LeftoverDraft>& drafts) {
    std::stable_sort(
        drafts.begin(), drafts.end(),
        [](const LeftoverDraft& a, const LeftoverDraft& b) { return a.saved_at > b.saved_at; });
}

}  // namespace

core::Json to_json(const LeftoverDraft& draft) {
    core::Json json = core::Json::object();
    json["id"] = draft.id;
    json["name"] = draft.name;
    json["path"] = draft.path ? core::Json(*draft.path) : core::Json(nullptr);
    if (draft.hash) json["hash"] = *draft.hash;
    if (draft.cloud) json["cloud"] = to_json(*draft.cloud);
    if (draft.backup_copy) json["backupCopy"] = *draft.backup_copy;
    json["savedAt"] = draft.saved_at;
    json["version"] = draft.version;
    if (draft.is_protected) json["protected"] = true;
    return json;
}

std::vector<LeftoverDraft> scan_leftovers(const Drafts& drafts, const fs::path& tree,
                                          const IdSet& excluded,
                                          const std::optional<std::string>& filter,
                                          bool cloud_tree) {
    std::vector<LeftoverDraft> out;
    std::error_code ec;
    fs::directory_iterator entries(tree, ec);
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
    drafts.migrate_cloud_retries(sessions);
    auto out = scan_leftovers(drafts, sessions, excluded, std::nullopt, false);
    auto cloud = scan_leftovers(drafts, cloud_tree(sessions), excluded, std::nullopt, true);
    out.insert(out.end(), std::make_move_iterator(cloud.begin()),
               std::make_move_iterator(cloud.end()));
    newest_first(out);
    return out;
}

bool grantable(const LeftoverDraft& draft) {
    if (!draft.trusted || !draft.path) return false;
    fs::path path(*draft.path);
    if (!file_io::has_extension(path, file_io::FILE_POLICY->document_extensions)) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Answered<std::vector<LeftoverDraft>> list_recovery_drafts(Drafts& drafts, const OwnerCheck& check,
                                                          file_io::GrantedPaths& grants,
                                                          const std::optional<std::string>& owner) {
    IdSet owned = drafts.owned();
    auto sessions = drafts.sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    std::vector<LeftoverDraft> visible;
    for (LeftoverDraft& draft : list_leftovers(drafts, *sessions, owned)) {
        const auto& account = draft.account();
        if (account && !(owner && *account == *owner && check(*owner))) continue;
        visible.push_back(std::move(draft));
    }
    std::vector<fs::path> paths;
    for (const LeftoverDraft& draft : visible)
        if (grantable(draft)) paths.emplace_back(*draft.path);
    grants.grant_files(paths);
    return visible;
}

}  // namespace recovery
