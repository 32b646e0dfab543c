/*
 * Reads skill folders from disk under fixed size and path rules, and puts the store in order
 * before a command uses it. A command starts with locked_skills, which checks the owner, takes the
 * lock, settles leftover backups and returns the folder that list, files and read_file then take
 * as their argument. Those readers do not lock by themselves, so the caller has to keep the
 * returned Locked alive while it uses them. read_folder and files build on the walk in collect and
 * read the contents afterwards, while read_file skips the walk and resolves the one path it was
 * asked for.
 */
#include "skills/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/encoding.hpp"
#include "core/json_record.hpp"
#include "core/path_parts.hpp"
#include "file_io/json_store.hpp"
#include "file_io/replace.hpp"
#include "skills/disk.hpp"

namespace skills {

namespace fs = std::filesystem;
using disk::failed, disk::failed_os, disk::os_text;

namespace {

// Has to match the backup name swap_in builds, "." + name + ".replacing"; otherwise recovery would
// pass over its backups.
constexpr std::string_view kReplacingSuffix = ".replacing";

std::string too_deep_text(std::string_view path) {
    return "폴더가 너무 깊습니다: " + std::string(path);
}
// The limit is shown by whole division: 262144 / 1024 gives 256. A limit that is not a multiple of
// 1024 would be shown rounded down.
std::string file_too_large_walk_text(std::string_view path) {
    return "파일이 너무 큽니다(" + std::to_string(kMaxFileBytes / 1024) +
           "KB 이하): " + std::string(path);
}
std::string skill_too_large_walk_text() {
    return "스킬이 너무 큽니다(" + std::to_string(kMaxSkillBytes / (1024 * 1024)) + "MB 이하)";
}
std::string not_text_text(std::string_view path) {
    return "글 파일이 아닙니다: " + std::string(path);
}

// A skill entry is read only when it is a real folder: an entry that is a
// link would make the readers read, and sync, files outside the store.
bool is_real_folder(const fs::path& path) {
    // Looks at the entry itself and not at a link's target. A failed status also counts as no
    // folder.
    auto st = disk::status(path, false);
    return st && S_ISDIR(st->st_mode);
}

// Both paths must already be resolved, since this compares text alone. The "/" test keeps siblings
// apart: "/s/ab" starts with "/s/a" but is not inside it. Indexing at folder.size() stays in range
// because the equal case is answered first and a longer path is all that remains.
bool inside(std::string_view path, std::string_view folder) {
    if (folder == "/") return true;
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

std::string bad_name_text(std::string_view name) {
    return "스킬 이름이 규칙에 맞지 않습니다: " + std::string(name);
}

std::string read_outside_text(std::string_view path) {
    return "스킬 밖 경로는 읽지 않습니다: " + std::string(path);
}

std::string too_many_files_text() {
    return "파일이 너무 많습니다(" + std::to_string(kMaxFiles) + "개 이하)";
}

std::string file_too_large_text(std::string_view path) {
    return "파일이 너무 큽니다: " + std::string(path);
}

// "/" and "." are refused, so an accepted name is a single path component, can never be "..", and
// cannot clash with the dotted staging, backup and lock names.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return false;
    }
    if (name.front() == '-' || name.back() == '-') return false;
    return name.find("--") == std::string_view::npos;
}

// Judges the text alone and never touches the disk, so a link along the path is not noticed here;
// read_file resolves the path for that. The search set is given its length, 2, because a plain C
// string would end before the NUL.
std::optional<std::string> safe_relative(std::string_view path) {
    // A NUL would end the path early at the system call and name another file.
    if (path.empty() || path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
        return std::nullopt;
    // Absolute paths and ".." leave the skill's folder.
    if (!core::inside_components(path)) return std::nullopt;
    // Hidden names are never a skill's files; a leading "." is refused too.
    for (std::string_view part : core::path_components(path).parts)
        if (part.starts_with('.')) return std::nullopt;
    return std::string(path);
}

core::Result<Locked> locked_skills(const fs::path& data_dir, std::string_view owner,
                                   std::stop_token stop) {
    auto accounts = file_io::app_data_file(data_dir, "accounts");
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    // The owner becomes a folder name in the next step, so it is checked before any path is built
    // from it.
    if (!valid_name(owner)) return failed(std::string(kBadOwnerText));
    fs::path skills = *accounts / std::string(owner) / "skills";
    std::error_code ec;
    // Makes the folder the lock file lives in. The account's own skills folder is not made here
    // and may still be missing when this returns.
    fs::create_directories(*accounts, ec);
    if (ec) return failed_os(ec.value());
    auto lock = core::FileLock::acquire(*accounts / kLockFile, stop, 0666);
    if (!lock) return failed_os(lock.error().code);
    // Runs after the lock is held: without it, a replacement in progress elsewhere could be taken
    // for an interrupted one. On failure the lock is released as this function returns.
    auto recovered = recover_replacement(skills);
    if (!recovered) return std::unexpected(std::move(recovered.error()));
    return Locked{std::move(*lock), std::move(skills)};
}

core::Result<bool> name_taken(const fs::path& skills, std::string_view name) {
    auto st = disk::status(skills / std::string(name), false);
    if (st) return true;
    // A missing entry is the sole proof that the name is free; other errors are passed on, so a
    // folder that cannot be examined is not mistaken for a free name.
    if (st.error() == ENOENT) return false;
    return failed_os(st.error());
}

core::Result<std::vector<WalkEntry>> collect(const fs::path& folder) {
    struct Pending {
        fs::path folder;
        std::string prefix;
        std::size_t depth;
    };
    // Subfolders wait on this stack instead of being walked by recursion, so one folder is open at
    // a time.
    std::vector<Pending> stack{{folder, "", 0}};
    std::vector<WalkEntry> out;
    std::uint64_t total = 0;
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        auto listing = disk::Listing::open(current.folder);
        if (!listing) return failed_os(listing.error());
        for (;;) {
            auto next = listing->next();
            if (!next) return failed_os(next.error());
            if (!*next) break;
            const std::string& raw = **next;
            std::string name = core::utf8_lossy(raw);
            if (name.starts_with('.')) continue;
            // Skipped at the top level whatever its type; "a/scripts" is walked like other
            // folders.
            if (current.depth == 0 && name == "scripts") continue;
            struct stat st {};
            // Asks through the open folder with the raw bytes of the name, since the converted
            // name may differ from the one on disk.
            if (::fstatat(listing->fd(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return failed_os(errno);
            std::string relative = current.prefix + name;
            if (S_ISDIR(st.st_mode)) {
                // The walked folder has depth 0, so "a/b/c/x.md" is accepted, while a folder
                // "a/b/c/d" fails the walk even when empty.
                if (current.depth + 1 > kMaxDepth) return failed(too_deep_text(relative));
                stack.push_back({current.folder / raw, relative + "/", current.depth + 1});
            } else if (S_ISREG(st.st_mode)) {
                auto size = static_cast<std::uint64_t>(st.st_size);
                if (size > kMaxFileBytes) return failed(file_too_large_walk_text(relative));
                out.push_back({std::move(relative), size});
                if (out.size() > kMaxFiles) return failed(too_many_files_text());
                // Eight files of 262144 bytes reach exactly 2097152 and pass; one more byte in a
                // ninth fails. Both terms are already bounded, so the sum cannot overflow.
                if (total + size > kMaxSkillBytes) return failed(skill_too_large_walk_text());
                total += size;
            }
            // Links, devices, FIFOs and sockets are not part of a skill.
        }
    }
    // Folders are listed in no fixed order, so sorting is what makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const WalkEntry& a, const WalkEntry& b) {
        return a.path != b.path ? a.path < b.path : a.size < b.size;
    });
    return out;
}

namespace {

namespace jrec = core::json_record;

// Only answered: the page never sends a skill back in this form.
const jrec::Table<SkillFolder> kSkillFolder{
    "struct SkillFolder",
    {jrec::field<&SkillFolder::name>("name"), jrec::field<&SkillFolder::skill_md>("skillMd"),
     jrec::field<&SkillFolder::files>("files"), jrec::field<&SkillFolder::bytes>("bytes")}};

}  // namespace

core::Json to_json(const SkillFolder& skill) {
    return kSkillFolder.write(skill);
}

core::Result<SkillFolder> read_folder(const fs::path& folder, std::string_view name) {
    auto walked = collect(folder);
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Compares the whole relative path, so "a/SKILL.md" does not count.
    bool has_skill_md = std::any_of(walked->begin(), walked->end(),
                                    [](const WalkEntry& e) { return e.path == kSkillMd; });
    if (!has_skill_md) return failed(std::string(kNoSkillMdText));
    // The size limit is applied again because the file may have grown since the walk.
    auto text = disk::read_regular(folder / kSkillMd, kMaxFileBytes, false);
    if (!text || !core::is_valid_utf8(*text)) return failed(std::string(kSkillMdNotTextText));
    SkillFolder skill{std::string(name), std::move(*text), {}, 0};
    for (WalkEntry& entry : *walked) {
        // Counts SKILL.md too, though it is left out of the files: SKILL.md of 100 bytes and
        // "a/b.md" of 50 give bytes 150 and one file.
        skill.bytes += entry.size;
        if (entry.path != kSkillMd) skill.files.push_back(std::move(entry.path));
    }
    return skill;
}

std::vector<SkillFolder> list(const fs::path& skills) {
    std::vector<SkillFolder> out;
    auto listing = disk::Listing::open(skills);
    if (!listing) return out;
    for (;;) {
        auto next = listing->next();
        // A listing that fails midway ends the loop, and the skills found so far are still
        // returned.
        if (!next || !*next) break;
        const std::string& raw = **next;
        // Staging, backup and hidden entries all break the name rule.
        if (!valid_name(raw)) continue;
        fs::path folder = skills / raw;
        if (!is_real_folder(folder)) continue;
        if (auto skill = read_folder(folder, raw)) out.push_back(std::move(*skill));
    }
    std::sort(out.begin(), out.end(),
              [](const SkillFolder& a, const SkillFolder& b) { return a.name < b.name; });
    return out;
}

core::Json to_json(const FileSet& files) {
    core::Json out = core::Json::object();
    for (const auto& [path, bytes] : files) out[path] = bytes;
    return out;
}

core::Result<std::optional<FileSet>> files(const fs::path& skills, std::string_view name) {
    if (!valid_name(name)) return failed(bad_name_text(name));
    fs::path folder = skills / std::string(name);
    // A missing entry, a plain file and a link all give the empty answer, which callers can tell
    // from an error.
    if (!is_real_folder(folder)) return std::optional<FileSet>();
    auto walked = collect(folder);
    if (!walked) return std::unexpected(std::move(walked.error()));
    FileSet out;
    for (const WalkEntry& entry : *walked) {
        // The walk saw a regular file here; anything else now is a change
        // made meanwhile, reported as the system would.
        auto bytes = disk::read_regular(folder / entry.path, kMaxFileBytes, false);
        if (!bytes) {
            switch (bytes.error().kind) {
                case core::Error::Kind::invalid:
                    return failed_os(EINVAL);
                case core::Error::Kind::too_large:
                    return failed_os(EFBIG);
                default:
                    return failed_os(static_cast<int>(bytes.error().code));
            }
        }
        auto view = core::as_bytes(*bytes);
        out.emplace(entry.path, core::Bytes(view.begin(), view.end()));
    }
    return std::optional<FileSet>(std::move(out));
}

core::Result<std::string> read_file(const fs::path& skills, std::string_view name,
                                    std::string_view path) {
    if (!valid_name(name)) return failed(bad_name_text(name));
    auto relative = safe_relative(path);
    if (!relative) return failed(read_outside_text(path));
    fs::path folder = skills / std::string(name);
    // Must come before the paths are resolved: a linked skill folder would resolve to its target,
    // and files there would then pass as inside.
    if (auto st = disk::status(folder, false); st && S_ISLNK(st->st_mode))
        return failed(read_outside_text(path));
    auto real_file = disk::real_path(folder / *relative);
    if (!real_file) return failed_os(real_file.error());
    // The folder is resolved as well, because a link higher up, such as in the data folder's path,
    // would otherwise make the two prefixes differ.
    auto real_folder = disk::real_path(folder);
    if (!real_folder) return failed_os(real_folder.error());
    if (!inside(*real_file, *real_folder)) return failed(read_outside_text(path));
    auto st = disk::status(*real_file, true);
    if (!st) return failed_os(st.error());
    if (static_cast<std::uint64_t>(st->st_size) > kMaxFileBytes)
        return failed(file_too_large_text(path));
    // Opened without blocking and checked on the descriptor: a FIFO or a
    // device is refused at once instead of holding the store lock forever.
    auto text = disk::read_regular(*real_file, kMaxFileBytes, false);
    if (!text || !core::is_valid_utf8(*text)) return failed(not_text_text(path));
    return std::move(*text);
}

core::Result<void> recover_replacement(const fs::path& skills) {
    auto listing = disk::Listing::open(skills);
    if (!listing) {
        if (listing.error() == ENOENT) return {};
        return failed_os(listing.error());
    }
    // Names first, changes after: renaming inside a folder being listed may
    // show an entry twice or not at all.
    std::vector<std::string> backups;
    for (;;) {
        auto next = listing->next();
        if (!next) return failed_os(next.error());
        if (!*next) break;
        const std::string& name = **next;
        // The shortest match is ".a.replacing", 12 bytes. Without the length test, ".replacing"
        // (10 bytes) would make the length below wrap around and yield "replacing", a valid skill
        // name.
        if (name.size() < 1 + kReplacingSuffix.size() + 1 || !name.starts_with('.') ||
            !name.ends_with(kReplacingSuffix))
            continue;
        std::string_view inner =
            std::string_view(name).substr(1, name.size() - 1 - kReplacingSuffix.size());
        if (valid_name(inner)) backups.push_back(name);
    }
    for (const std::string& backup : backups) {
        // For ".notes.replacing", 16 - 1 - 10 leaves the 5 bytes of "notes".
        fs::path skill = skills / backup.substr(1, backup.size() - 1 - kReplacingSuffix.size());
        std::error_code ec;
        if (disk::status(skill, true)) {
            // The replacement finished: the backup is the previous version.
            fs::remove_all(skills / backup, ec);
            // Stopping here makes locked_skills fail too, so no command starts on a half-settled
            // store; a backup still present is tried again at the next lock.
            if (ec) return failed_os(ec.value());
        } else {
            // It stopped between its renames: the previous version goes back.
            fs::rename(skills / backup, skill, ec);
            if (ec) return failed_os(ec.value());
            (void)file_io::sync_folder(skills);
        }
    }
    return {};
}

}  // namespace skills
