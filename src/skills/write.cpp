#include "skills/write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include "core/path_parts.hpp"
#include "core/unique_fd.hpp"
#include "file_io/replace.hpp"
#include "skills/disk.hpp"

namespace skills {

namespace fs = std::filesystem;
using disk::failed, disk::failed_os, disk::os_text;

namespace {

constexpr std::size_t kMaxComponents = 4;

std::string write_outside_text(std::string_view path) {
    return "스킬 밖 경로는 쓰지 않습니다: " + std::string(path);
}
std::string not_written_text(std::string_view path) {
    return "쓰지 않는 경로입니다: " + std::string(path);
}

std::unexpected<core::Error> failed_io(const file_io::IoError& error) {
    return disk::failed(error.plain_text());
}

bool exists_following(const fs::path& path) {
    return disk::status(path, true).has_value();
}

// A descriptor of a folder inside the staging folder, never through a link.
std::expected<core::UniqueFd, int> open_folder(int at, const char* name) {
    core::UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// Writes every file into a staging folder made afresh. Each step goes through
// descriptors opened without following links, so nothing planted in the
// staging folder can lead a write out of the store; files and folders are
// flushed before the folder is swapped in.
core::Result<void> write_staging(const fs::path& staging, const FileSet& files) {
    // Exclusive: a staging folder that survived its removal is not reused,
    // so no stale file can slip into the new skill.
    if (::mkdir(staging.c_str(), 0777) != 0) return failed_os(errno);
    auto root = open_folder(AT_FDCWD, staging.c_str());
    if (!root) return failed_os(root.error());
    std::map<std::string, core::UniqueFd> folders;
    for (const auto& [path, bytes] : files) {
        auto parts = core::path_components(path).parts;
        int at = root->get();
        std::string key;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            key.append(parts[i]).push_back('/');
            if (auto found = folders.find(key); found != folders.end()) {
                at = found->second.get();
                continue;
            }
            std::string part(parts[i]);
            if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return failed_os(errno);
            auto folder = open_folder(at, part.c_str());
            if (!folder) return failed_os(folder.error());
            at = folder->get();
            folders.emplace(key, std::move(*folder));
        }
        std::string leaf(parts.back());
        core::UniqueFd file(::openat(at, leaf.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file) return failed_os(errno);
        if (auto written = file_io::write_all(file.get(), bytes); !written)
            return failed_io(written.error());
        if (auto synced = file_io::sync_fd(file.get()); !synced) return failed_io(synced.error());
    }
    folders.emplace("", std::move(*root));
    for (const auto& [key, folder] : folders) {
        auto synced = file_io::sync_fd(folder.get());
        if (!synced && synced.error().os_code() != EINVAL) return failed_io(synced.error());
    }
    return {};
}

// rename(2) that never replaces an existing entry: a plain rename would
// silently take the place of an empty folder of that name. File systems
// without the flag fall back to the plain rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_entry(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void notify(const SwapObserver& observer, SwapStep step) {
    if (observer) observer(step);
}

}  // namespace

core::Result<void> write_files(const fs::path& skills, std::string_view name, const FileSet& files,
                               bool must_be_new, const SwapObserver& observer) {
    if (!valid_name(name)) return failed(bad_name_text(name));
    if (!files.contains(std::string(kSkillMd))) return failed(std::string(kNoSkillMdWriteText));
    if (files.size() > kMaxFiles) return failed(too_many_files_text());
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : files) {
        if (!safe_relative(path)) return failed(write_outside_text(path));
        if (core::path_components(path).parts.size() > kMaxComponents)
            return failed(not_written_text(path));
        if (std::string_view(path).substr(0, path.find('/')) == "scripts")
            return failed(not_written_text(path));
        if (bytes.size() > kMaxFileBytes) return failed(file_too_large_text(path));
        total += bytes.size();
    }
    if (total > kMaxSkillBytes) return failed(std::string(kSkillTooLargeText));
    std::error_code ec;
    fs::create_directories(skills, ec);
    if (ec) return failed_os(ec.value());
    return swap_in(skills, name, files, must_be_new, observer);
}

core::Result<void> swap_in(const fs::path& skills, std::string_view name, const FileSet& files,
                           bool must_be_new, const SwapObserver& observer) {
    const std::string skill_name(name);
    const fs::path skill = skills / skill_name;
    const fs::path staging = skills / ("." + skill_name + ".importing");
    const fs::path backup = skills / ("." + skill_name + ".replacing");
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    auto give_up = [&](core::Error error) {
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(error));
    };

    if (auto written = write_staging(staging, files); !written)
        return give_up(std::move(written.error()));
    notify(observer, SwapStep::staging_written);

    // The folder is flushed after each rename so the order of the renames
    // survives a power cut as well as a crash; a folder that cannot be
    // flushed leaves the renames as they are.
    if (!must_be_new) {
        if (exists_following(backup))
            return give_up(core::Error::text(std::string(kRecoverFirstText)));
        bool existed = exists_following(skill);
        if (existed) {
            if (int err = rename_entry(skill, backup))
                return give_up(core::Error::text(os_text(err)));
            (void)file_io::sync_folder(skills);
            notify(observer, SwapStep::backup_renamed);
        }
        if (int err = rename_entry(staging, skill); err != 0) {
            if (existed) {
                if (int restore = rename_entry(backup, skill)) err = restore;
                (void)file_io::sync_folder(skills);
            }
            return give_up(core::Error::text(os_text(err)));
        }
        (void)file_io::sync_folder(skills);
        notify(observer, SwapStep::swapped);
        if (existed) fs::remove_all(backup, ignored);
        return {};
    }

    auto taken = name_taken(skills, name);
    if (!taken) return give_up(std::move(taken.error()));
    if (*taken) return give_up(core::Error::text(std::string(kNameTakenText)));
    if (int err = rename_no_replace(staging, skill); err != 0) {
        auto again = name_taken(skills, name);
        return give_up(
            core::Error::text(again && *again ? std::string(kNameTakenText) : os_text(err)));
    }
    (void)file_io::sync_folder(skills);
    notify(observer, SwapStep::swapped);
    return {};
}

core::Result<void> remove(const fs::path& skills, std::string_view name) {
    std::error_code ec;
    // A link in the skill's place is removed itself, never followed.
    fs::remove_all(skills / std::string(name), ec);
    if (ec && ec.value() != ENOENT) return failed_os(ec.value());
    return {};
}

core::Result<void> adopt(const fs::path& legacy, const fs::path& skills) {
    auto legacy_status = disk::status(legacy, true);
    if (!legacy_status || !S_ISDIR(legacy_status->st_mode)) return {};
    std::error_code ec;
    if (!exists_following(skills)) {
        fs::create_directories(skills.parent_path(), ec);
        if (ec) return failed_os(ec.value());
        if (int err = rename_entry(legacy, skills)) return failed_os(err);
        (void)file_io::sync_folder(skills.parent_path());
        (void)file_io::sync_folder(legacy.parent_path());
        return {};
    }
    auto listing = disk::Listing::open(legacy);
    if (!listing) return failed_os(listing.error());
    std::vector<std::string> names;
    for (;;) {
        auto next = listing->next();
        if (!next) return failed_os(next.error());
        if (!*next) break;
        names.push_back(std::move(**next));
    }
    for (const std::string& entry : names) {
        fs::path destination = skills / entry;
        if (exists_following(destination)) continue;
        if (int err = rename_entry(legacy / entry, destination)) return failed_os(err);
        (void)file_io::sync_folder(skills);
        (void)file_io::sync_folder(legacy);
    }
    // Whatever could not move keeps the legacy folder in place.
    fs::remove(legacy, ec);
    return {};
}

}  // namespace skills
