// Leftover drafts: drafts that no running process owns (after a crash or a
// forced end, after a page load released them, or content the cloud refused),
// listed so the page can offer them back. A listed draft carries its version,
// which the page passes back to read or delete exactly what it showed.
//
// How much of a stored header is believed depends on its draftHash: a header
// whose hash matches the document is trusted in full; a normal draft whose
// content no longer matches keeps only its name and path; a cloud retry that
// cannot prove its content, or a header that does not parse, is listed as an
// anonymous document.
//
// Listing takes no ownership and no tree lock (only the migration step does);
// it probes owners through their "owner.lock" without waiting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "recovery/account_check.hpp"
#include "recovery/drafts.hpp"
#include "recovery/store.hpp"

namespace file_io {
class GrantedPaths;
}

namespace recovery {

inline constexpr std::string_view kAnonymousName = "복구한 문서.hwp";

struct LeftoverDraft {
    std::string id;
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> hash;
    std::optional<CloudOrigin> cloud;
    std::optional<bool> backup_copy;
    // Milliseconds since 1970 of the file that held the document.
    double saved_at = 0;
    std::string version;
    bool is_protected = false;

    // Kept inside the process, never sent:
    // the text of "cloud-owner";
    std::optional<std::string> protected_owner;
    // the header's cloud owner, when there is no "cloud-owner";
    std::optional<std::string> cloud_owner;
    // the header's cloudRetry, only from a header trusted in full;
    bool cloud_retry = false;
    // whether the header was trusted in full.
    bool trusted = false;

    // The account the draft belongs to, if any.
    const std::optional<std::string>& account() const {
        return protected_owner ? protected_owner : cloud_owner;
    }
};

// The page's form: id, name, path, hash?, cloud?, backupCopy?, savedAt,
// version, protected (only when true).
core::Json to_json(const LeftoverDraft& draft);
// The page's form read back: only what it carries.
core::json_reader::Read<LeftoverDraft> read_leftover(const core::json_reader::Node& node);

// The leftovers of one tree, newest first (stable). Passes over the
// `excluded` ids, drafts another process owns, unreadable ones, and with a
// `filter` everything but that owner's cloud retries. Never fails.
std::vector<LeftoverDraft> scan_leftovers(const Drafts& drafts, const std::filesystem::path& tree,
                                          const IdSet& excluded,
                                          const std::optional<std::string>& filter,
                                          bool cloud_tree);

// Migrates cloud drafts, then lists both trees, newest first (sessions-tree
// drafts first at equal times).
std::vector<LeftoverDraft> list_leftovers(Drafts& drafts, const std::filesystem::path& sessions,
                                          const IdSet& excluded);

// Whether listing a draft lets the page read and write its path: only a
// header trusted in full, naming a regular file (not a link) with a
// document extension. Anything that can write into the data folder must not
// be able to hand the page another file.
bool grantable(const LeftoverDraft& draft);

// The command's work: the leftovers visible to `owner` (drafts without an
// account always; an account's only with a session of that owner), their
// grantable paths granted.
core::Result<std::vector<LeftoverDraft>> list_recovery_drafts(
    Drafts& drafts, const OwnerCheck& check, file_io::GrantedPaths& grants,
    const std::optional<std::string>& owner);

}  // namespace recovery
