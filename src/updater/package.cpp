/*
 * Replaces an installed program folder with the contents of a .tar.gz. install_package unpacks
 * into a new hidden folder beside the installed one, checks that the result can start, flushes it
 * to disk, and only then swaps the two by renaming, so a failure before the swap leaves the
 * installed version as it was. extract_package checks each entry before writing it, and the
 * symbolic links once more when all are on disk. The previous version is deleted last; copies that
 * stay behind are cleared by the next install.
 */
#include "updater/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/path_parts.hpp"
#include "core/unique_fd.hpp"
#include "platform/archive.hpp"

namespace updater {
namespace fs = std::filesystem;
namespace {

std::string os_text(int code) {
    return std::strerror(code);
}

// True when `path` is `top` or lies below it (both resolved).
bool within(const fs::path& top, const fs::path& path) {
    // Compares whole path components, so "/a/bc" is not within "/a/b", as it would be by text
    // prefix. A path shorter than top leaves part of top unmatched and fails.
    auto [end, rest] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
    return end == top.end();
}

fs::path join(const fs::path& base, const std::vector<std::string_view>& parts) {
    fs::path out = base;
    for (const auto& p : parts) out /= p;
    return out;
}

core::Status unsafe(std::string_view name, std::string_view why) {
    return core::fail("the update package holds an unsafe entry \"" + std::string(name) +
                      "\": " + std::string(why));
}

// Each block is written at the offset it was read with, so gaps in sparse files stay gaps. Read
// errors blame the package and write errors the unpacking.
core::Status copy_data(archive* in, archive* out) {
    const void* block;
    size_t size;
    la_int64_t offset;
    while (true) {
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK)
            return core::fail("the update package is damaged: " +
                              platform::archive::error_text(in));
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
            return core::fail("could not unpack the update: " + platform::archive::error_text(out));
    }
}

bool writable(const fs::path& path) {
    // AT_EACCESS asks for the effective user, whose rights the later renames use; plain access()
    // would ask for the real one. On failure errno is left for the caller's message.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

core::Status not_writable(const fs::path& path, int code) {
    return core::fail_os(code, "the update cannot be installed because the folder " +
                                   path.string() + " is not writable (" + os_text(code) + ")");
}

// Makes renames inside `dir` last through a power cut. This is best effort: a folder that cannot
// be opened or flushed is passed over.
void fsync_dir(const fs::path& dir) {
    core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// An install cut short (the program killed while unpacking, a previous
// version that could not be removed) leaves a whole copy of the program
// beside the install folder; the next install clears such copies away. Only
// names this code makes are touched: ".<folder>.update-<12 hex>" and
// ".<folder>.old-<12 hex>".
void remove_leftovers(const fs::path& base, const std::string& folder) {
    std::error_code ec;
    // Names are gathered first, because deleting entries while iterating leaves it unspecified
    // what the iterator still sees.
    std::vector<fs::path> names;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path());
    for (const fs::path& path : names) {
        std::string name = path.filename().string();
        for (std::string_view kind : {".update-", ".old-"}) {
            std::string prefix = "." + folder + std::string(kind);
            // The exact length keeps similar names out. For the folder "app" the prefix
            // ".app.update-" has 12 characters, so only 24-character names go on to the hex check.
            if (name.size() != prefix.size() + 12 || !name.starts_with(prefix)) continue;
            std::string_view tail = std::string_view(name).substr(prefix.size());
            if (!std::all_of(tail.begin(), tail.end(),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                continue;
            std::error_code removed;
            fs::remove_all(path, removed);
            if (removed)
                core::log::warn("updater",
                                "could not remove " + path.string() + ": " + removed.message());
        }
    }
}

}  // namespace

// Works from the path alone: "/opt/app/bin/tool" gives the root "/opt/app" and the executable
// "bin/tool". The executable is kept relative so that the same path can be looked up in the
// staging folder.
core::Result<Installation> locate_installation(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    fs::path root = bin.parent_path();
    std::error_code ec;
    if (executable.is_absolute() && bin.filename() == "bin" && !root.empty() &&
        fs::is_regular_file(root / kInstallMarker, ec))
        return Installation{root, fs::path("bin") / executable.filename()};
    return core::fail("this copy of the program was not installed per user (" +
                      executable.string() + " has no " + std::string(kInstallMarker) +
                      " beside its bin folder), so it cannot update itself");
}

// `dest` must already exist and be absolute. A failure leaves whatever was unpacked so far, and
// the caller has to remove it.
core::Status extract_package(std::span<const std::uint8_t> tar_gz, const fs::path& dest) {
    auto in = platform::archive::open_tar_gz(tar_gz);
    // Only invalid input blames the package; another failure to open it falls through to the
    // out-of-memory text.
    if (!in && in.error().kind == core::Error::Kind::invalid)
        return core::fail("the update package is not a .tar.gz archive: " + in.error().message);
    platform::archive::Writer out(archive_write_disk_new());
    if (!in || !out) return core::fail("could not unpack the update: out of memory");
    // Entry names are checked here and joined to `dest` (an absolute path), so
    // the library's own absolute-path refusal cannot be used; its ".." and
    // write-through-symlink refusals stay on as a second line.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_TIME);
    // Collected for the second check after the loop, which needs the whole tree on disk.
    std::vector<std::pair<std::string, fs::path>> links;  // entry name, where it lies
    archive_entry* entry;
    while (true) {
        int r = archive_read_next_header(in->get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
            return core::fail("the update package is damaged: " +
                              platform::archive::error_text(in->get()));
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto parts = core::inside_components(name);
        if (!parts) return unsafe(name, "its path leaves the install folder");
        // An entry without components names `dest` itself, which already exists.
        if (parts->empty()) continue;  // the archive's own "./"
        if (archive_entry_mode(entry) & (S_ISUID | S_ISGID))
            return unsafe(name, "it carries a setuid or setgid bit");

        // A hard link names another entry from the archive's root. It is rewritten below `dest`,
        // since a relative name would otherwise be looked up from the process's working folder.
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto target = core::inside_components(hard);
            if (!target || target->empty())
                return unsafe(name, "its link leads out of the install folder");
            archive_entry_set_hardlink(entry, join(dest, *target).c_str());
        } else {
            auto type = archive_entry_filetype(entry);
            if (type == AE_IFLNK) {
                const char* target = archive_entry_symlink(entry);
                // A symbolic link's text counts from the folder the link lies in, so the check
                // needs the link's own parts too. The text is written to disk unchanged.
                if (!target || !core::link_stays_inside(*parts, target))
                    return unsafe(name, "its link leads out of the install folder");
                links.emplace_back(name, join(dest, *parts));
            } else if (type != AE_IFREG && type != AE_IFDIR) {
                return unsafe(name, "it is not a file, folder or link");
            }
        }
        // Must follow the checks above, since from here on the entry carries its real place on
        // disk.
        archive_entry_set_pathname(entry, join(dest, *parts).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return core::fail("could not unpack the update entry \"" + name +
                              "\": " + platform::archive::error_text(out.get()));
        if (archive_entry_size(entry) > 0) SORREL_TRY(copy_data(in->get(), out.get()));
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return core::fail("could not unpack the update entry \"" + name +
                              "\": " + platform::archive::error_text(out.get()));
    }
    // libarchive puts off some folder times and permissions until the close, so its result counts
    // as much as a write's. The link check below also needs the finished tree.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return core::fail("could not unpack the update: " +
                          platform::archive::error_text(out.get()));
    // Each link's text stays inside, but links can lead through one another
    // ("x" -> ".", "y" -> "x/.."): only the links as they lie on disk, all of
    // them unpacked, tell where they really lead.
    std::error_code ec;
    // `dest` is resolved as well, because its own path may run through links and would then not
    // match the resolved targets.
    const fs::path top = fs::canonical(dest, ec);
    if (ec) return core::fail_os(ec.value(), "could not unpack the update: " + ec.message());
    for (const auto& [name, link] : links) {
        // With "x" -> "." and "y" -> "x/..", x resolves to `dest`, so y resolves to the parent of
        // `dest` and is refused here, although each text passed on its own.
        fs::path real = fs::weakly_canonical(link, ec);
        if (ec || !within(top, real))
            return unsafe(name, "its link leads out of the install folder");
    }
    return {};
}

core::Status install_package(std::span<const std::uint8_t> tar_gz,
                             const Installation& installation) {
    const fs::path& root = installation.root;
    const fs::path parent = root.parent_path();
    // Say so plainly before any work: the swap needs both folders writable.
    for (const fs::path& folder : {parent, root})
        if (!writable(folder)) return not_writable(folder, errno);

    std::error_code ec;
    fs::path base = fs::canonical(parent, ec);
    if (ec)
        return core::fail_os(ec.value(),
                             "could not resolve " + parent.string() + ": " + ec.message());
    // Runs before the staging folder is made, whose name would match the pattern and be deleted
    // too.
    remove_leftovers(base, root.filename().string());
    // Placed beside the installed folder because a rename cannot cross file systems.
    fs::path staging = base / ("." + root.filename().string() + ".update-" + core::random_hex(6));
    // mkdir fails if the name exists, so unpacking starts in an empty folder.
    if (::mkdir(staging.c_str(), 0755) != 0) {
        int code = errno;
        if (code == EACCES || code == EPERM || code == EROFS) return not_writable(parent, code);
        return core::fail_os(code, "could not create " + staging.string() + ": " + os_text(code));
    }
    // Called on failures up to the swap. Its own errors are dropped so that the first failure is
    // the one reported; callers save errno beforehand, as removing files may change it.
    auto discard = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };

    if (auto unpacked = extract_package(tar_gz, staging); !unpacked) {
        discard();
        return unpacked;
    }
    // The new folder must be able to start: without these the next start fails.
    struct stat st {};
    // lstat does not follow links, so a marker that is a symbolic link is refused. The same holds
    // for the program below, which must also be executable by its owner.
    if (::lstat((staging / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        discard();
        return core::fail("the update package is not a complete installation: it has no " +
                          std::string(kInstallMarker));
    }
    if (::lstat((staging / installation.executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(st.st_mode & S_IXUSR)) {
        discard();
        return core::fail("the update package is not a complete installation: it has no program " +
                          installation.executable.string());
    }
    {
        // The contents should reach the disk before the rename does; otherwise a power cut could
        // leave the new name on files not yet written.
        core::UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() >= 0) ::syncfs(fd.get());
    }

    fs::path old = staging;  // after the exchange the old version lives here
    // The exchange swaps both names in one step, so there is no moment without an installed
    // folder.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
        int code = errno;
        // Only these two codes mean that the exchange is not supported; others are real failures,
        // and two renames would not help.
        if (code != EINVAL && code != ENOSYS) {
            discard();
            if (code == EACCES || code == EPERM || code == EROFS) return not_writable(parent, code);
            return core::fail_os(code, "could not replace " + root.string() + ": " + os_text(code));
        }
        // A file system without the exchange: two renames, undone on failure.
        old = base / ("." + root.filename().string() + ".old-" + core::random_hex(6));
        // From here until the second rename succeeds nothing stands at `root`, so a failure there
        // moves the old folder back.
        if (::rename(root.c_str(), old.c_str()) != 0) {
            code = errno;
            discard();
            return core::fail_os(code, "could not replace " + root.string() + ": " + os_text(code));
        }
        if (::rename(staging.c_str(), root.c_str()) != 0) {
            code = errno;
            ::rename(old.c_str(), root.c_str());
            discard();
            return core::fail_os(code, "could not replace " + root.string() + ": " + os_text(code));
        }
    }
    // Flushes the new names before the previous version is deleted.
    fsync_dir(base);
    fs::remove_all(old, ec);
    // Only a warning, since the new version is already in place. The copy bears an ".update-" or
    // ".old-" name, so the next install tries again to remove it.
    if (ec) core::log::warn("updater", "could not remove the previous version: " + ec.message());
    return {};
}

}  // namespace updater
