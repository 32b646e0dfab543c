// The skills store: each account keeps its agent skills as folders under
// accounts/<owner>/skills in the application data folder. A skill is a folder
// named by the skill's name holding "SKILL.md" and at most three levels of
// other files. Every skills command of every account, in this process and in
// any other copy of the program using the same data folder, runs under one
// exclusive lock on accounts/.skills.lock; taking it first settles any
// replacement a crash interrupted (recover_replacement).
//
// Nothing is kept in memory: every call reads the folders afresh. Failures are
// the sentence the page shows. Blocking file work: call from a command task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"

namespace skills {

// Limits of one skill folder, applied by the walk and by the writer.
inline constexpr std::size_t kMaxDepth = 3;
inline constexpr std::uint64_t kMaxFileBytes = 262'144;
inline constexpr std::size_t kMaxFiles = 64;
inline constexpr std::uint64_t kMaxSkillBytes = 2'097'152;

inline constexpr std::string_view kSkillMd = "SKILL.md";
inline constexpr std::string_view kLockFile = ".skills.lock";

inline constexpr std::string_view kBadOwnerText = "계정 식별자가 올바르지 않습니다";
inline constexpr std::string_view kNoSkillMdText = "폴더에 SKILL.md가 없습니다";
inline constexpr std::string_view kSkillMdNotTextText = "SKILL.md를 UTF-8 글로 읽지 못했습니다";

// "스킬 이름이 규칙에 맞지 않습니다: {name}"
std::string bad_name_text(std::string_view name);
// "스킬 밖 경로는 읽지 않습니다: {path}"
std::string read_outside_text(std::string_view path);
// "파일이 너무 많습니다(64개 이하)"
std::string too_many_files_text();
// "파일이 너무 큽니다: {path}"
std::string file_too_large_text(std::string_view path);

// The rule of skill names and account identifiers alike: 1 to 64 bytes of
// a-z, 0-9 and "-", neither starting nor ending with "-", without "--".
bool valid_name(std::string_view name);

// `path` when it names a file inside a skill: not empty, no backslash or NUL,
// relative, and every component a plain name not starting with ".". The path
// comes back unchanged.
std::optional<std::string> safe_relative(std::string_view path);

// The store lock as a command holds it: the locked file and the account's
// skills folder. Dropping it releases the lock.
struct Locked {
    core::FileLock lock;
    std::filesystem::path skills;
};

// Checks `owner`, creates `accounts` when missing, waits for the store lock
// (until `stop`) and settles interrupted replacements.
core::Result<Locked> locked_skills(const std::filesystem::path& data_dir, std::string_view owner,
                                   std::stop_token stop);

// Whether any entry (folder, file or link) named `name` is in `skills`.
core::Result<bool> name_taken(const std::filesystem::path& skills, std::string_view name);

// One file the walk saw: its path relative to the walked folder ("a/b.md")
// and its size.
struct WalkEntry {
    std::string path;
    std::uint64_t size = 0;
    bool operator==(const WalkEntry&) const = default;
};

// Walks a skill folder: regular files only (links, devices and hidden
// entries are not seen, nor a top-level "scripts"), within the limits above,
// sorted by path. The first limit broken is the answer.
core::Result<std::vector<WalkEntry>> collect(const std::filesystem::path& folder);

struct SkillFolder {
    std::string name;
    std::string skill_md;
    // Every walked file but the top-level SKILL.md, in walk order.
    std::vector<std::string> files;
    std::uint64_t bytes = 0;
};
// {"name","skillMd","files","bytes"}
core::Json to_json(const SkillFolder& skill);

core::Result<SkillFolder> read_folder(const std::filesystem::path& folder, std::string_view name);

// The account's readable skills, sorted by name; the rest are left out.
std::vector<SkillFolder> list(const std::filesystem::path& skills);

// Relative path to bytes, in byte order of the paths.
using FileSet = std::map<std::string, core::Bytes>;
// {"path": [bytes...], ...}
core::Json to_json(const FileSet& files);

// Every walked file of skill `name`; nothing when there is no such skill.
core::Result<std::optional<FileSet>> files(const std::filesystem::path& skills,
                                           std::string_view name);

// The text of one file of a skill, also inside its "scripts" folder; a link
// is followed only while it stays inside the skill.
core::Result<std::string> read_file(const std::filesystem::path& skills, std::string_view name,
                                    std::string_view path);

// Settles the backups ".N.replacing" that an interrupted replacement left:
// put back as N when N is missing, removed when N exists.
core::Result<void> recover_replacement(const std::filesystem::path& skills);

}  // namespace skills
