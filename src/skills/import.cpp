/*
 * Prepares a skill folder for import: checks that the user picked it, reads it into memory, and
 * finds a free name in the store. import_snapshot walks the resolved folder first and then reads
 * each listed file, checking each path again because the disk can change in between. Any failure
 * drops the whole snapshot, so callers never get a partial set. import_target writes nothing.
 */
#include "skills/import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/json_record.hpp"
#include "skills/disk.hpp"

namespace skills {

namespace fs = std::filesystem;
using disk::failed, disk::failed_os, disk::os_text;

namespace {

std::string recheck_text(std::string_view path) {
    return "스킬 파일을 다시 확인해 주세요: " + std::string(path);
}
std::string snapshot_too_large_text(std::string_view path) {
    return "스킬 파일이 너무 큽니다: " + std::string(path);
}

}  // namespace

core::Result<void> picked_folder(const file_io::GrantedPaths& grants, const fs::path& path) {
    if (!grants.folder(path)) return failed(std::string(kNotPickedText));
    return {};
}

core::Result<FileSet> import_snapshot(const fs::path& folder) {
    // Resolving the root first removes links in the picked path itself. Without this, the
    // comparison of resolved and joined paths below would reject every file under a linked folder.
    auto real = disk::real_path(folder);
    if (!real) return failed(os_text(real.error()));
    const fs::path root = *real;
    auto walked = collect(root);
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (std::none_of(walked->begin(), walked->end(),
                     [](const WalkEntry& e) { return e.path == kSkillMd; }))
        return failed(std::string(kNoSkillMdText));
    std::uint64_t budget = kMaxSkillBytes;
    FileSet out;
    for (const WalkEntry& entry : *walked) {
        if (!safe_relative(entry.path)) return failed(read_outside_text(entry.path));
        fs::path joined = root / entry.path;
        auto resolved = disk::real_path(joined);
        if (!resolved) return failed(os_text(resolved.error()));
        // A link or a rename on the way since the walk.
        if (*resolved != joined.native()) return failed(recheck_text(entry.path));
        // The limit is the smaller of the per-file cap and what remains of the skill's total, so
        // the subtraction below cannot wrap. With 10 bytes left, an 11-byte file fails as too
        // large.
        std::uint64_t allowed = std::min(budget, kMaxFileBytes);
        // Links are refused here too, in case one replaced the file after its path was resolved.
        auto bytes = disk::read_regular(joined, allowed, false);
        if (!bytes) {
            switch (bytes.error().kind) {
                case core::Error::Kind::invalid:
                    return failed(recheck_text(entry.path));
                case core::Error::Kind::too_large:
                    return failed(snapshot_too_large_text(entry.path));
                default:
                    return failed(os_text(static_cast<int>(bytes.error().code)));
            }
        }
        budget -= bytes->size();
        auto view = core::as_bytes(*bytes);
        out.emplace(entry.path, core::Bytes(view.begin(), view.end()));
    }
    return out;
}

namespace {

// Only answered.
const core::json_record::Table<ImportTarget> kImportTarget{
    "struct ImportTarget",
    {core::json_record::field<&ImportTarget::name>("name"),
     core::json_record::field<&ImportTarget::number>("number",
                                                     core::json_record::Presence::defaulted)}};

}  // namespace

core::Json to_json(const ImportTarget& target) {
    return kImportTarget.write(target);
}

core::Result<ImportTarget> import_target(const fs::path& skills, std::string_view wanted,
                                         const std::vector<std::string>& builtins) {
    if (!valid_name(wanted)) return failed(bad_name_text(wanted));
    // Built-in names are tested before the disk.
    auto free = [&](const std::string& name) -> core::Result<bool> {
        if (std::find(builtins.begin(), builtins.end(), name) != builtins.end()) return false;
        auto taken = name_taken(skills, name);
        if (!taken) return std::unexpected(std::move(taken.error()));
        return !*taken;
    };
    std::string name(wanted);
    auto wanted_free = free(name);
    if (!wanted_free) return std::unexpected(std::move(wanted_free.error()));
    // No number means the wanted name is used unchanged.
    if (*wanted_free) return ImportTarget{std::move(name), std::nullopt};
    // Counts up until a name is free or a lookup fails. If "notes" and "notes-2" are taken, the
    // answer is "notes-3" with number 3.
    for (std::uint64_t n = 2;; ++n) {
        std::string suffix = "-" + std::to_string(n);
        // Cuts the base so that base and suffix fit in 64 bytes: a 64-byte name keeps 62 before
        // "-2" and 61 before "-10". Hyphens left at the cut are then dropped, so the suffix does
        // not follow another hyphen.
        std::string candidate(wanted.substr(0, std::min(wanted.size(), 64 - suffix.size())));
        while (!candidate.empty() && candidate.back() == '-') candidate.pop_back();
        candidate += suffix;
        auto candidate_free = free(candidate);
        if (!candidate_free) return std::unexpected(std::move(candidate_free.error()));
        if (*candidate_free) return ImportTarget{std::move(candidate), n};
    }
}

}  // namespace skills
