#include "file_io/replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/path_parts.hpp"
#include "core/unique_fd.hpp"
#include "file_io/direct_io.hpp"
#include "file_io/read_file.hpp"

namespace file_io {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderTarget = "폴더 이름으로는 저장할 수 없습니다";
constexpr std::string_view kReadOnly = "읽기 전용 파일입니다. 다른 이름으로 저장해 주세요.";
constexpr std::string_view kContentChanged =
    "원본 파일이 바뀌었거나 읽을 수 없습니다. 다시 저장하거나 다른 이름으로 저장해 주세요.";
constexpr std::string_view kTargetChanged = "저장 대상이 바뀌었습니다. 다시 저장해 주세요.";
constexpr std::string_view kBackupFailed = "백업 파일을 만들지 못했습니다. ";

// A C path must not hold a NUL byte: the kernel would see a shorter path and
// we would touch another file than the one named.
bool holds_nul(const fs::path& path) {
    return path.native().find('\0') != std::string::npos;
}

IoStatus check_path(const fs::path& path) {
    if (holds_nul(path)) return std::unexpected(IoError::of_kind(ErrorKind::InvalidInput));
    return {};
}

// "." for a path without a folder part.
fs::path folder_of(const fs::path& path) {
    auto parent = core::parent_path(path);
    if (!parent || parent->empty()) return ".";
    return *parent;
}

}  // namespace

IoStatus write_all(int fd, ByteView bytes) {
    // Linux moves at most about 2 GiB per call.
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxChunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return std::unexpected(IoError::of_kind(ErrorKind::WriteZero));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

IoStatus sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail_errno(errno);
    }
    return {};
}

// Makes a rename in `folder` durable. File systems that cannot flush a
// folder (EINVAL) have nothing more to offer; that is not a failure.
IoStatus sync_folder(const fs::path& folder) {
    core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    auto synced = sync_fd(fd.get());
    if (!synced && synced.error().os_code() == EINVAL) return {};
    return synced;
}

namespace {

constexpr std::size_t kStep = std::size_t{8} << 20;

// Writes `bytes` to a file that is flushed (fsync) right after. A large file
// goes past the page cache (write_direct) as far as it can. The rest goes in
// steps, starting each step's trip to the disk as soon as it is written: the
// disk then works while the later steps are still being copied, and the
// flush finds most of the file on its way (a third less time than one write
// followed by the flush, measured before large files went past the cache).
// The start is only a hint (the flush that follows makes the file durable
// and reports any failure), so where it is not offered nothing changes.
IoStatus write_for_flush(int fd, ByteView bytes) {
    if (bytes.size() >= kDirectFrom) SORREL_TRY(write_direct(fd, bytes));
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    while (!bytes.empty()) {
        const std::size_t step = std::min(bytes.size(), kStep);
        SORREL_TRY(write_all(fd, bytes.first(step)));
        if (at >= 0) {
            (void)::sync_file_range(fd, at, static_cast<off_t>(step), SYNC_FILE_RANGE_WRITE);
            at += static_cast<off_t>(step);
        }
        bytes = bytes.subspan(step);
    }
    return {};
}

using Filler = std::function<IoStatus(int fd)>;

// Creates `path` exclusively, fills it, sets `mode` when given and flushes
// it to the device. On any failure the file is removed.
IoStatus create_filled(const fs::path& path, const Filler& fill, std::optional<mode_t> mode) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return fail_errno(errno);
    auto done = fill(fd.get());
    // Permission bits are a courtesy to the user; a failure to copy them
    // does not stop the save.
    if (done && mode) (void)::fchmod(fd.get(), *mode);
    if (done) done = sync_fd(fd.get());
    fd.reset();
    if (!done) ::unlink(path.c_str());
    return done;
}

std::atomic<std::uint64_t> g_beside_counter{0};

fs::path beside_name(const fs::path& target, const std::string& name) {
    std::string temp = beside_temporary_name(name, std::to_string(::getpid()),
                                             std::to_string(g_beside_counter.fetch_add(1)));
    auto parent = core::parent_path(target);
    if (!parent || parent->empty()) return temp;
    return *parent / temp;
}

// Decimal text as std::to_string writes it: digits, no sign, no leading zero.
bool canonical_decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid of `entry` when it is named as one of our temporaries of the
// target `name` (given name, pid and counter, the name must come out the
// same); else nothing.
std::optional<pid_t> temporary_pid(std::string_view entry, std::string_view name) {
    constexpr std::string_view kSuffix = ".writing";
    if (!entry.starts_with('.') || !entry.ends_with(kSuffix)) return std::nullopt;
    std::string_view middle = entry.substr(1, entry.size() - 1 - kSuffix.size());
    auto dash = middle.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto dot = middle.rfind('.', dash);
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view pid_text = middle.substr(dot + 1, dash - dot - 1);
    std::string_view counter_text = middle.substr(dash + 1);
    if (!canonical_decimal(pid_text) || !canonical_decimal(counter_text)) return std::nullopt;
    long long pid = 0;
    if (pid_text.size() > 10) return std::nullopt;
    for (char c : pid_text) pid = pid * 10 + (c - '0');
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    if (beside_temporary_name(name, pid_text, counter_text) != entry) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_running(pid_t pid) {
    if (pid == ::getpid()) return true;
    // EPERM: it runs, under another user.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// See write_beside. Every failure is ignored: cleaning up must never stop a
// save.
void remove_stale_temporaries(const fs::path& target, const std::string& name) {
    constexpr auto kStaleAfter = std::chrono::minutes(10);
    core::UniqueFd folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(folder.get()));
    if (!dir) return;
    const int dir_fd = folder.release();  // closed with `dir`
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view entry_name = entry->d_name;
        if (!abandoned_temporary(entry_name, name)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        const auto& changed = st.st_mtim;
        const auto changed_at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(changed.tv_sec) + std::chrono::nanoseconds(changed.tv_nsec)));
        if (now - changed_at <= kStaleAfter) continue;
        (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
}

// The temporary file beside `target`, filled, checked and renamed over it;
// then the folder is flushed so the rename itself is durable.
IoStatus replace_beside(const fs::path& target, const Filler& fill, std::optional<mode_t> mode,
                        const WriteChecks& checks) {
    SORREL_TRY(check_path(target));
    auto name = core::file_name(target);
    if (!name)
        return std::unexpected(IoError::own(ErrorKind::InvalidInput, "파일 이름이 없습니다"));
    // Leftovers first: they may be what keeps the new copy from fitting.
    remove_stale_temporaries(target, *name);
    // A writer killed mid-save leaves its temporary file behind, and a later
    // process may get the same pid: step past names that are taken.
    fs::path temp;
    for (int attempt = 0;; ++attempt) {
        temp = beside_name(target, *name);
        auto created = create_filled(temp, fill, mode);
        if (created) break;
        if (created.error().kind() != ErrorKind::AlreadyExists || attempt >= 64) return created;
    }
    if (auto verified = checks.verify(target); !verified) {
        ::unlink(temp.c_str());
        return verified;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail_errno(code);
    }
    return sync_folder(folder_of(target));
}

std::optional<struct stat> stat_following(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

IoResult<fs::path> real_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return fail_errno(errno);
    return fs::path(resolved.get());
}

char random_alnum() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // 62 * 4 = 248: rejecting bytes above that keeps the choice uniform.
    for (;;) {
        std::uint8_t byte = 0;
        core::random_bytes({&byte, 1});
        if (byte < 248) return kAlphabet[byte % kAlphabet.size()];
    }
}

IoStatus copy_contents(int from, int to) {
    // copy_file_range lets the kernel (or the file system) move the bytes
    // without a trip through user space; other file pairs take the loop.
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EBADF)
            break;
        return fail_errno(errno);
    }
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return {};
        SORREL_TRY(write_all(to, ByteView(buffer.data(), static_cast<std::size_t>(n))));
    }
}

}  // namespace

bool abandoned_temporary(std::string_view entry, std::string_view name) {
    auto pid = temporary_pid(entry, name);
    return pid && !process_running(*pid);
}

std::string beside_temporary_name(std::string_view name, std::string_view pid,
                                  std::string_view counter) {
    // The longest name most Linux file systems take, in bytes.
    constexpr std::size_t kNameMax = 255;
    constexpr std::string_view kSuffix = ".writing";
    const std::size_t fixed = 1 + 1 + pid.size() + 1 + counter.size() + kSuffix.size();
    if (fixed + name.size() > kNameMax) {
        std::size_t keep = kNameMax > fixed ? kNameMax - fixed : 0;
        // Back to the first byte of a character: never half a character.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep);
    }
    std::string out;
    out.reserve(fixed + name.size());
    out.append(".").append(name).append(".").append(pid).append("-").append(counter);
    out.append(kSuffix);
    return out;
}

std::string target_key(const fs::path& resolved, bool exists) {
    core::Sha256 hash;
    const std::uint8_t flag = exists ? 1 : 0;
    hash.update(std::span<const std::uint8_t>(&flag, 1));
    hash.update(std::string_view(resolved.native()));
    core::Digest digest = hash.finish();
    return core::hex_encode(digest);
}

IoResult<DocumentTarget> DocumentTarget::resolve(const fs::path& path) {
    SORREL_TRY(check_path(path));
    auto full = real_path(path);
    if (full) return DocumentTarget{std::move(*full), true};
    if (full.error().kind() != ErrorKind::NotFound) return std::unexpected(full.error());
    auto name = core::file_name(path);
    if (!name) return std::unexpected(full.error());
    auto folder = real_path(folder_of(path));
    if (!folder) return std::unexpected(folder.error());
    return DocumentTarget{*folder / *name, false};
}

std::string DocumentTarget::key_with_existence(bool exists_flag) const {
    return target_key(path, exists_flag);
}

IoResult<fs::path> checked_target(const fs::path& path, std::string_view expected_key) {
    auto target = DocumentTarget::resolve(path);
    if (!target) return std::unexpected(target.error());
    if (target->key() != expected_key)
        return std::unexpected(IoError::own(ErrorKind::Other, std::string(kTargetChanged)));
    return std::move(target->path);
}

IoStatus WriteChecks::verify(const fs::path& path) const {
    if (target) {
        auto expected = checked_target(target->path, target->key);
        if (!expected) return std::unexpected(expected.error());
        if (!core::same_path(path, target->path)) {
            auto written = checked_target(path, target->key);
            if (!written) return std::unexpected(written.error());
        }
    }
    if (!sha256) return {};
    auto changed = [] {
        return std::unexpected(IoError::own(ErrorKind::Other, std::string(kContentChanged)));
    };
    // The shared reader's open: a FIFO put in the document's place must not
    // hang the save, nor a device in its place feed the hash without end.
    auto file = RegularFile::open(path);
    if (!file) {
        if (file.error().kind() == ErrorKind::NotFound) return changed();
        return std::unexpected(file.error());
    }
    // Streamed, never loaded whole: documents can be large.
    core::Sha256 hash;
    std::array<std::uint8_t, 64 * 1024> buffer;
    for (;;) {
        ssize_t n = ::read(file->fd(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return changed();
        }
        if (n == 0) break;
        hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    std::string actual = core::hex_encode(hash.finish());
    const std::string& expected = *sha256;
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        char e = expected[i];
        if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
        same = e == actual[i];
    }
    if (!same) return changed();
    return {};
}

IoStatus write_synced(const fs::path& path, ByteView bytes) {
    SORREL_TRY(check_path(path));
    return create_filled(
        path, [bytes](int fd) { return write_for_flush(fd, bytes); }, std::nullopt);
}

IoStatus write_beside(const fs::path& target, ByteView bytes, const WriteChecks& checks) {
    std::optional<mode_t> mode;
    if (!holds_nul(target)) {
        if (auto st = stat_following(target)) mode = st->st_mode & 07777;
    }
    return replace_beside(
        target, [bytes](int fd) { return write_for_flush(fd, bytes); }, mode, checks);
}

IoStatus write_atomic_matching(const fs::path& path, ByteView bytes, const WriteChecks& checks) {
    SORREL_TRY(check_path(path));
    fs::path target;
    if (checks.target) {
        auto checked = checked_target(checks.target->path, checks.target->key);
        if (!checked) return std::unexpected(checked.error());
        target = std::move(*checked);
    } else {
        struct stat own {};
        if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
            // Replace the file the link points to and keep the link.
            auto resolved = real_path(path);
            target = resolved ? std::move(*resolved) : path;
        } else {
            target = path;
        }
    }
    if (auto st = stat_following(target)) {
        if (S_ISDIR(st->st_mode))
            return std::unexpected(
                IoError::own(ErrorKind::InvalidInput, std::string(kFolderTarget)));
        if ((st->st_mode & 0222) == 0)
            return std::unexpected(
                IoError::own(ErrorKind::PermissionDenied, std::string(kReadOnly)));
    }
    // No item-replacement service on Linux: the rename beside the target is
    // the replacement.
    return write_beside(target, bytes, checks);
}

IoStatus write_new_atomic(const fs::path& path, ByteView bytes) {
    SORREL_TRY(check_path(path));
    const fs::path folder = folder_of(path);
    constexpr int kAttempts = 64;
    fs::path temp;
    core::UniqueFd fd;
    for (int attempt = 0; attempt < kAttempts && !fd; ++attempt) {
        std::string name = ".";
        for (int i = 0; i < 6; ++i) name += random_alnum();
        temp = folder / name;
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) return std::unexpected(IoError::of_kind(kind_of_errno(errno)));
    }
    if (!fd) return std::unexpected(IoError::of_kind(ErrorKind::AlreadyExists));
    auto fail = [&](IoError error) {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_for_flush(fd.get(), bytes); !written)
        return fail(IoError::of_kind(written.error().kind()));
    if (auto synced = sync_fd(fd.get()); !synced) return fail(synced.error());
    fd.reset();
    // An atomic exclusive rename; file systems without RENAME_NOREPLACE get
    // the same guarantee from link(), which never replaces an existing name.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        int code = errno;
        if (code != EINVAL && code != ENOSYS) return fail(IoError::of_kind(kind_of_errno(code)));
        if (::link(temp.c_str(), path.c_str()) != 0)
            return fail(IoError::of_kind(kind_of_errno(errno)));
        ::unlink(temp.c_str());
    }
    return sync_folder(folder);
}

std::optional<fs::path> backup_path(const fs::path& path) {
    return core::with_extension(path, "bak");
}

core::Status backup_original(const fs::path& path) {
    auto failed = [](const IoError& error) {
        return std::unexpected(
            to_error(error, std::string(kBackupFailed) + io_error_text(error, true)));
    };
    if (holds_nul(path)) return failed(IoError::of_kind(ErrorKind::InvalidInput));
    if (auto st = stat_following(path)) {
        if (S_ISDIR(st->st_mode))
            return core::fail(core::Error::Kind::refused, std::string(kFolderTarget));
        if ((st->st_mode & 0222) == 0)
            return core::fail(core::Error::Kind::refused, std::string(kReadOnly));
    }
    auto backup = backup_path(path);
    // A file named like its own backup (x.bak) would be copied onto itself.
    if (!backup || core::same_path(*backup, path))
        return failed(IoError::of_kind(ErrorKind::InvalidInput));
    // Only a regular file is copied: a FIFO or device swapped into the
    // document's place is refused, never waited on or copied without end.
    auto source = RegularFile::open(path);
    if (!source) return failed(source.error());
    const struct stat& src = source->status();
    if (auto existing = stat_following(*backup);
        existing && existing->st_dev == src.st_dev && existing->st_ino == src.st_ino)
        return failed(IoError::of_kind(ErrorKind::InvalidInput));
    auto copied = replace_beside(
        *backup, [&](int to) { return copy_contents(source->fd(), to); }, src.st_mode & 07777,
        WriteChecks{});
    if (!copied) return failed(copied.error());
    return {};
}

}  // namespace file_io
