/*
 * Fetches the runtime archive, checks it, unpacks two files and swaps the result into the version
 * folder. download_runtime drives this: it takes the lock, downloads on its own thread, hands the
 * bytes to a blocking step that returns lock and staging folder together as Staged, then renames
 * that folder into place. Ownership carries the cleanup, so an early return drops the staging
 * folder and then the lock. update_runtime and update_target are the entry points that tie this to
 * stored connections.
 */
#include "connections/copilot/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/blocking.hpp"
#include "core/crypto.hpp"
#include "core/hex_ids.hpp"
#include "core/path_parts.hpp"
#include "core/unique_fd.hpp"
#include "file_io/replace.hpp"
#include "http/client.hpp"
#include "platform/archive.hpp"

namespace connections::copilot {
namespace fs = std::filesystem;

// The slot decides which page call still counts, the mutex who may touch the folder. A replaced
// install can still hold INSTALL while it unpacks, so the newer one waits for it.
Slot RUNTIME_UPDATE;
core::StopMutex INSTALL;

core::Json RuntimeStep::to_json() const {
    core::Json out = core::Json::object();
    if (kind == Kind::install) {
        out["kind"] = "install";
        return out;
    }
    out["kind"] = "download";
    out["received"] = received;
    out["total"] = total;
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// The digest is later compared as plain text, so its form is checked here, before a download is
// spent on a value that could not match.
bool pinned_release_usable(const Settings& s) {
    const std::string& digest = s.copilot_runtime_sha256;
    return !s.copilot_runtime_version.empty() && !s.copilot_runtime_platform.empty() &&
           !s.copilot_runtime_url.empty() && core::is_lower_sha256_hex(digest);
}

std::string os_text(int code) {
    return file_io::IoError::os(code).plain_text();
}

// A staging folder of this process: removed with everything in it when
// dropped, unless it was placed.
class Staging {
  public:
    explicit Staging(fs::path path) : path_(std::move(path)) {}
    // A moved-from path has no guaranteed value, so it is emptied explicitly; otherwise both
    // objects could remove the same folder.
    Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Staging& operator=(Staging&& other) noexcept {
        // Without this test a self-move would delete the folder the object is meant to keep.
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    ~Staging() { remove(); }
    const fs::path& path() const { return path_; }
    // Gives up ownership: an empty path means there is nothing to remove.
    void placed() { path_.clear(); }

  private:
    void remove() {
        if (path_.empty()) return;
        // Runs from the destructor and noexcept moves, where a thrown filesystem error would end
        // the process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        path_.clear();
    }
    fs::path path_;
};

// What the check-and-unpack step hands back. Members go in reverse order:
// the staging folder is removed before the lock is released.
struct Staged {
    // Travels back to the caller, so placing the folder and removing older versions also happen
    // under the lock.
    core::StopMutex::Guard guard;
    Staging staging;
};

// Writes the current entry's data to a new file `name` in the folder `dir`
// (a link or file already there is replaced, never followed) and answers
// its digest.
core::Result<std::string> extract_entry(archive* in, int dir, const char* name, mode_t mode,
                                        std::uint64_t size) {
    // A missing file is the normal case. Anything else that can't be unlinked, such as a directory
    // of that name, fails the entry.
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
        return core::fail(std::string(name) + ": " + os_text(errno));
    core::UniqueFd fd(
        ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return core::fail(std::string(name) + ": " + os_text(errno));
    // The umask must not take the program's execute bits.
    if (::fchmod(fd.get(), mode) != 0) return core::fail(std::string(name) + ": " + os_text(errno));
    // Hashes what is written, filled holes included, so the digest is that of the file on disk.
    core::Sha256 hash;
    // Bytes written so far, which is also the file position, because writing is strictly
    // sequential.
    std::uint64_t at = 0;
    static const std::array<std::uint8_t, 1 << 16> kZeros{};
    auto put = [&](std::span<const std::uint8_t> bytes) -> core::Status {
        if (auto wrote = file_io::write_all(fd.get(), bytes); !wrote)
            return core::fail(std::string(name) + ": " + wrote.error().plain_text());
        hash.update(bytes);
        at += bytes.size();
        return {};
    };
    // A sparse entry's holes are written out as zeros.
    auto zeros_to = [&](std::uint64_t end) -> core::Status {
        // Does nothing when `end` is already reached, as with a size of 0 for an entry that states
        // none.
        while (at < end) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), end - at));
            if (auto done = put(std::span(kZeros.data(), n)); !done) return done;
        }
        return {};
    };
    while (true) {
        const void* block;
        size_t length;
        la_int64_t offset;
        int r = archive_read_data_block(in, &block, &length, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return core::fail(::platform::archive::error_text(in));
        // Blocks must not go backwards, since an overlap can't be written in sequence. A gap is
        // fine: with `at` at 65536 and a block at offset 131072, one buffer of 65536 zeros goes
        // out first.
        if (offset < 0 || static_cast<std::uint64_t>(offset) < at)
            return core::fail(std::string(name) + ": damaged entry");
        SORREL_TRY(zeros_to(static_cast<std::uint64_t>(offset)));
        SORREL_TRY(put({static_cast<const std::uint8_t*>(block), length}));
    }
    // Covers a hole at the end, which no data block announces: size 100 with data up to 60 adds 40
    // zeros.
    SORREL_TRY(zeros_to(size));
    // Synced before the folder is renamed into place, so a version folder doesn't appear ahead of
    // its files' contents.
    if (auto synced = file_io::sync_fd(fd.get()); !synced)
        return core::fail(std::string(name) + ": " + synced.error().plain_text());
    return core::hex_encode(hash.finish());
}

}  // namespace

void sweep_staging(const fs::path& runtime_folder, fs::file_time_type now) {
    std::error_code ec;
    // Collected first and removed afterwards, so the folder isn't changed while it is being
    // iterated. A folder that can't be opened yields an empty list.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(runtime_folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        it->symlink_status(entry_ec);
        if (entry_ec) continue;
        auto changed = fs::last_write_time(it->path(), entry_ec);
        // An entry that vanished or can't be read is left alone, and so is one dated in the
        // future, whose age would be negative.
        if (entry_ec || changed > now) continue;
        if (now - changed > kStaleStaging && it->path().filename().string().starts_with(".tmp"))
            stale.push_back(it->path());
    }
    for (const auto& path : stale) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

// Walks the archive once, front to back. Entries that don't match are skipped by asking for the
// next header; a match is streamed straight to disk by extract_entry. On failure, files already
// written stay in `destination` for the caller to remove.
core::Result<FileDigests> unpack_runtime(const fs::path& destination, std::string_view platform,
                                         std::span<const std::uint8_t> bytes) {
    auto opened = ::platform::archive::open_tar_gz(bytes);
    if (!opened) return core::fail(std::move(opened.error().message));
    ::archive* in = opened->get();
    core::UniqueFd dir(
        ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return core::fail(os_text(errno));

    // The order matters: a name's index here is its index in `digests`, and the FileDigests at the
    // end is built program first, companion second.
    const std::array<std::string_view, 2> names{kProgramFile, kCompanionFile};
    std::array<std::optional<std::string>, 2> digests;
    archive_entry* entry;
    while (true) {
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning still leaves a usable header, so reading goes on; other codes end the
        // unpacking.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return core::fail(::platform::archive::error_text(in));
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return core::fail(::platform::archive::error_text(in));
        // Taken: exactly "package/prebuilds/<platform>/<name>"; nothing
        // deeper, nothing elsewhere.
        auto parts = core::inside_components(raw);
        if (!parts || parts->size() != 4 || (*parts)[0] != "package" ||
            (*parts)[1] != "prebuilds" || (*parts)[2] != platform)
            continue;
        auto which = std::find(names.begin(), names.end(), (*parts)[3]);
        if (which == names.end()) continue;
        std::string name(*which);
        // A hard link can carry the regular file type, so it is tested separately.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
            return core::fail("the entry " + name + " is not a regular file");
        mode_t mode = archive_entry_perm(entry);
        if (mode & (S_ISUID | S_ISGID))
            return core::fail("the entry " + name + " carries a setuid or setgid bit");
        // Used only to fill a trailing hole. A negative size is clamped to 0 below, because cast
        // to unsigned it would ask for a vast run of zeros.
        la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        // The mask drops write permission for group and others: 0777 becomes 0755, while 0644
        // stays as it is.
        auto digest = extract_entry(in, dir.get(), name.c_str(), mode & 0755,
                                    static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0)));
        if (!digest) return std::unexpected(std::move(digest.error()));
        // If the archive holds the same name twice, the later entry replaces both the file and its
        // digest, so the two stay in step.
        digests[static_cast<std::size_t>(which - names.begin())] = std::move(*digest);
    }
    if (!digests[0] || !digests[1]) return core::fail(std::string(kMissingFilesText));
    return FileDigests{std::move(*digests[0]), std::move(*digests[1])};
}

core::Result<fs::path> download_runtime(const Module& module, const fs::path& runtime_folder,
                                        const Report& report, core::TaskPool& blocking,
                                        std::stop_token stop) {
    // Waiting for another install ends when `stop` is requested, and is then answered as canceled.
    auto guard = INSTALL.lock(stop);
    if (!guard) return core::fail_canceled();
    // Asked only once the lock is held: the install this call waited for may have just put the
    // runtime in place.
    if (auto program = installed_program(module, runtime_folder)) return *program;
    const Settings& settings = module.settings;
    if (!pinned_release_usable(settings))
        return core::fail_status(412, std::string(kNoReleaseText));
    auto version = version_folder(module, runtime_folder);
    if (!version) return core::fail_status(412, std::string(kNoReleaseText));
    sweep_staging(runtime_folder, fs::file_time_type::clock::now());

    // The download: the whole archive in one buffer, reserved at the
    // announced length.
    http::Request request;
    request.url = settings.copilot_runtime_url;
    http::Options options;
    options.connect_timeout = std::chrono::seconds(20);
    options.stall_timeout = std::chrono::seconds(30);
    options.total_timeout = std::chrono::milliseconds(0);
    options.follow_redirects = true;  // to https only
    options.max_body = kMaxArchive;
    if (!settings.test_ca_file.empty()) options.ca_file = settings.test_ca_file;

    std::uint64_t total = 0, received = 0;
    // Tells a transfer that broke off midway from one that never began; the two get different
    // messages below.
    bool head_seen = false;
    std::optional<std::string> refused;  // why the head was refused
    Clock::time_point last_step;
    options.on_head = [&](const http::Response& head) {
        if (head.status >= 400 && head.status <= 599) {
            std::string phrase(http::reason_phrase(head.status));
            // A 404 reads "HTTP status client error (404 Not Found)"; a status without a known
            // phrase shows the number alone.
            refused = std::string("HTTP status ") +
                      (head.status < 500 ? "client error (" : "server error (") +
                      std::to_string(head.status) + (phrase.empty() ? "" : " " + phrase) + ")";
            return false;
        }
        if (head.declared_length && *head.declared_length > kMaxArchive) {
            refused =
                "the archive is larger than the " + std::to_string(kMaxArchive) + " bytes allowed";
            return false;
        }
        head_seen = true;
        // Zero stands for "not announced" from here on, in the steps as well as in the checks
        // below.
        total = head.declared_length.value_or(0);
        report({RuntimeStep::Kind::download, 0, total});
        last_step = Clock::now();
        return true;
    };
    options.on_piece = [&](std::uint64_t length, std::optional<std::uint64_t>) {
        received += length;
        auto now = Clock::now();
        // With pieces arriving 30, 60 and 90 ms after the head, only the one at 90 is reported.
        // The second condition lets the final piece through inside the interval, so the page sees
        // the full count.
        if (now - last_step >= kStepInterval || received == total) {
            report({RuntimeStep::Kind::download, received, total});
            last_step = now;
        }
    };
    auto answer = http::perform(request, options, stop);
    if (!answer) {
        // The order matters: a head turned down in on_head also surfaces as a failed request, so
        // its stored reason is preferred to the client's own message, and cancellation comes
        // before both.
        if (answer.error().kind == http::Failure::Kind::cancelled) return core::fail_canceled();
        if (refused)
            return core::fail_status(502, "Copilot 실행 파일을 받지 못했습니다: " + *refused);
        if (answer.error().kind == http::Failure::Kind::too_large)
            return core::fail_status(
                502, "Copilot 실행 파일을 받지 못했습니다: " + answer.error().message);
        if (head_seen)
            return core::fail_status(
                502, "Copilot 실행 파일을 받다가 끊겼습니다: " + answer.error().message);
        return core::fail_status(502,
                                 "Copilot 실행 파일을 받지 못했습니다: " + answer.error().message);
    }
    core::Bytes archive = std::move(answer->body);
    // Without an announced length the piece callback can't recognise the last piece, so the final
    // count is sent here.
    if (total == 0) report({RuntimeStep::Kind::download, received, 0});
    report({RuntimeStep::Kind::install, 0, 0});

    // Checked and unpacked on the blocking pool, holding the lock. Should
    // this task stop meanwhile, the step still ends there, and its result,
    // dropped unread, removes its staging folder and releases the lock.
    auto step = core::on_blocking(
        blocking, stop,
        [held = std::make_shared<std::optional<core::StopMutex::Guard>>(std::move(guard)),
         archive = std::move(archive), runtime_folder, digest = settings.copilot_runtime_sha256,
         platform = settings.copilot_runtime_platform](std::stop_token) -> core::Result<Staged> {
            // Moved into a local so that a failing return releases the lock. It is reached through
            // a shared pointer because this closure's own captures are const.
            core::StopMutex::Guard lock = std::move(**held);
            held->reset();
            if (core::sha256_hex(archive) != digest)
                return core::fail_status(502, std::string(kMismatchText));
            // mkdtemp fills in the X's in place. Being inside the runtime folder keeps the later
            // rename within one directory, and the ".tmp" prefix is what sweep_staging looks for.
            std::string pattern = (runtime_folder / ".tmpXXXXXX").string();
            if (!::mkdtemp(pattern.data())) return core::fail(os_text(errno));
            Staging staging{fs::path(pattern)};
            auto digests = unpack_runtime(staging.path(), platform, archive);
            if (!digests)
                return core::fail_status(
                    500, "Copilot 실행 파일을 풀지 못했습니다: " + digests.error().message);
            // Written into the staging folder too, so the rename brings files and digest list into
            // view together.
            if (auto written = write_manifest(staging.path(), *digests); !written)
                return core::fail_status(
                    500, "Copilot 실행 파일을 풀지 못했습니다: " + written.error().plain_text());
            return Staged{std::move(lock), std::move(staging)};
        });
    // Tested before the result is read, so a stop outweighs the step's own error. A finished
    // staging folder is then removed along with `step`.
    if (stop.stop_requested()) return core::fail_canceled();
    // Two layers: the outer error means the blocking call itself gave no result, the inner one is
    // the check's or the unpacking's.
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) return std::unexpected(std::move(step->error()));
    Staged& staged = **step;

    // Placing: no wait from here on, so nothing stops it half-way.
    if (auto program = installed_program(module, runtime_folder)) return *program;
    std::error_code ec;
    // A folder already there was just found not intact, and a rename can't replace a directory
    // that has contents. A failed removal shows up as the rename's error, which overwrites `ec`.
    fs::remove_all(*version, ec);
    fs::rename(staged.staging.path(), *version, ec);
    if (ec) return core::fail(os_text(ec.value()));
    // The folder now belongs to the installation, so later returns must not treat it as staging.
    staged.staging.placed();
    (void)file_io::sync_folder(runtime_folder);

    std::vector<fs::path> older;
    for (fs::directory_iterator it(runtime_folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() == *version) continue;
        std::string name = it->path().filename().string();
        // The cast keeps isdigit defined for bytes above 127. Names that don't start with a digit,
        // staging folders among them, are left alone.
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
            older.push_back(it->path());
    }
    for (const auto& path : older) {
        // A version that can't be removed doesn't fail the install, as the new one is already in
        // place.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    return *version / kProgramFile;
}

core::Status update_runtime(const Module& module, std::string_view id, const Report& report,
                            core::TaskPool& blocking, std::stop_token stop) {
    auto connection = find(module, id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Checked before the folder is made or anything is fetched, so a wrong id has no effect on
    // disk.
    if (connection->kind != Kind::copilot)
        return core::fail_status(400, std::string(kNotCopilotText));
    auto folder = data_dir(module, kRuntimeFolder);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto installed = download_runtime(module, *folder, report, blocking, std::move(stop));
    if (!installed) return std::unexpected(std::move(installed.error()));
    return {};
}

core::Result<std::optional<std::string>> update_target(const Module& module) {
    // Builds the path directly instead of calling data_dir as update_runtime does, since this only
    // asks a question. Connections are loaded only when the runtime is missing or damaged.
    if (installed_program(module, module.data_dir / kRuntimeFolder)) return std::nullopt;
    auto list = load(module);
    if (!list) return std::unexpected(std::move(list.error()));
    for (const Connection& c : *list)
        if (c.kind == Kind::copilot) return std::optional<std::string>(c.id);
    return std::nullopt;
}

}  // namespace connections::copilot
