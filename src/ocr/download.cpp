/*
 * Downloads the files of the model table into memory, checks them and installs them in the models
 * folder. download goes through three stages in order: the transfers with their progress steps,
 * staging on the blocking pool, and renames on the calling thread. Nothing is written until all
 * files have arrived and matched, and no final name changes until all temporary files are
 * complete. TempFiles owns the temporaries from creation to rename, so a failure or cancellation
 * in between removes them. The Kind of an error matters, because DownloadError::of derives the
 * page's answer from it.
 */
#include "ocr/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "http/client.hpp"
#include "ocr/models.hpp"

namespace ocr {

namespace {

// Shown for every network failure; the detailed reason stays in the error's message and does not
// reach the page through to_json.
constexpr std::string_view kNetworkText = "인터넷 연결을 확인한 뒤 다시 시도해 주세요.";

using Kind = core::Error::Kind;

std::unexpected<core::Error> cancelled() {
    return core::fail(Kind::cancelled, "the download was cancelled");
}
// Kind::invalid is what DownloadError::of turns into "verify", so a wrong size and a wrong digest
// read the same to the page.
std::unexpected<core::Error> not_as_listed(std::string_view name) {
    return core::fail(Kind::invalid, std::string(name) + " does not match the model table");
}
core::Error refused_with(std::string_view name, long status) {
    return core::Error::make(Kind::network, std::string(name) + ": HTTP " + std::to_string(status));
}

// Temporary files of one installation: removed with this object unless they
// have been moved into place.
struct TempFiles {
    // An empty entry stands for a file already renamed, which the destructor must leave alone.
    std::vector<std::filesystem::path> paths;
    // The destructor suppresses the implicit moves, so they are declared. Copying stays
    // impossible; two owners would remove the same files.
    TempFiles() = default;
    TempFiles(TempFiles&&) = default;
    TempFiles& operator=(TempFiles&&) = default;
    ~TempFiles() {
        for (const auto& path : paths) {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove(path, ignored);
        }
    }
};

using Staged = core::Result<TempFiles>;

// A new file ".tmp" + six letters and digits in `folder`, mode 0600.
core::UniqueFd create_temporary(const std::filesystem::path& folder, std::filesystem::path& path) {
    // O_EXCL makes the open fail on a taken name instead of reusing that file, and another name is
    // tried, up to 16 times. Any other failure ends the search at once with errno left for the
    // caller. `path` is meaningful only when the descriptor is valid.
    static constexpr std::string_view kAlphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i) name += kAlphabet[core::random_u64() % kAlphabet.size()];
        path = folder / name;
        core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    return core::UniqueFd();
}

// A write may take only part: of 10 bytes with 4 taken, the next call starts at offset 4 with 6
// left. An interrupted call is repeated, while a write of 0 counts as failure so the loop cannot
// spin forever.
bool write_all(int fd, const core::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += std::size_t(put);
    }
    // No flush of the content here: a file torn by a crash fails its digest
    // at the next check and is fetched again; the folder is flushed after
    // the moves.
    return true;
}

// Checks the received files and writes each to a temporary file beside its
// place (blocking work).
Staged stage(const std::vector<core::Bytes>& files, const std::filesystem::path& models) {
    // `files` must hold one body per table entry in table order, as download fills it. All are
    // checked before the folder is touched.
    for (std::size_t i = 0; i < kModelFiles.size(); ++i)
        if (!kModelFiles[i].matches(files[i])) return not_as_listed(kModelFiles[i].name);
    std::error_code error;
    std::filesystem::create_directories(models, error);
    if (error) return core::fail_os(error.value(), "create " + models.string());
    TempFiles staged;
    for (const core::Bytes& bytes : files) {
        std::filesystem::path path;
        core::UniqueFd fd = create_temporary(models, path);
        if (!fd) return core::fail_os(errno, "create a file in " + models.string());
        // Recorded before the content is written, so a failed write still leaves the file to be
        // removed. Being in the models folder itself, it can later be renamed without crossing
        // file systems.
        staged.paths.push_back(path);
        if (!write_all(fd.get(), bytes)) return core::fail_os(errno, "write " + path.string());
    }
    return staged;
}

// Asks for the renames to reach the disk. A failure is ignored, as the files are already in place.
void sync_folder(const std::filesystem::path& folder) {
    core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

core::Json DownloadError::to_json() const {
    // Any kind other than the three named gets the cancelled text, so a new kind needs its own
    // branch here.
    std::string_view message = kind == "network"  ? kNetworkText
                               : kind == "verify" ? kRedownloadText
                               : kind == "save"   ? kStorageText
                                                  : kCancelledText;
    core::Json out = core::Json::object();
    out["kind"] = kind;
    out["message"] = std::string(message);
    return out;
}

// Whatever is not a network, content or cancellation error is shown as a storage problem, system
// errors from staging and moving included.
DownloadError DownloadError::of(const core::Error& error) {
    switch (error.kind) {
        case Kind::network:
            return DownloadError{"network"};
        case Kind::invalid:
            return DownloadError{"verify"};
        case Kind::cancelled:
            return DownloadError{"canceled"};
        default:
            return DownloadError{"save"};
    }
}

core::Status download(const std::filesystem::path& models, const StepSink& on_step,
                      core::TaskPool& blocking, const Settings& settings, std::stop_token stop) {
    // Progress runs over all files together: with files of 10 and 30 bytes, `total` is 40 and the
    // second file starts at 10.
    std::uint64_t total = 0;
    for (const ModelFile& file : kModelFiles) total += file.size;
    std::uint64_t received = 0;
    auto step = [&](std::uint64_t done) {
        core::Json message = core::Json::object();
        message["kind"] = "download";
        message["received"] = done;
        message["total"] = total;
        on_step(message);
    };
    // The first piece of the first body is always reported.
    auto last_step = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    std::vector<core::Bytes> files;
    for (const ModelFile& file : kModelFiles) {
        core::Bytes body;
        body.reserve(file.size);
        std::optional<core::Error> refused;  // why a callback stopped the transfer
        http::Request request;
        request.url = settings.service + "/ocr/v1/" + std::string(file.name);
        http::Options options;
        options.connect_timeout = settings.connect_timeout;
        options.stall_timeout = settings.read_timeout;
        // A redirect answer is not followed; what it carries is held to the table's size and
        // digest like any other body.
        options.follow_redirects = false;
        // No general limit is needed because on_body stops the transfer at the exact size listed.
        options.max_body = std::numeric_limits<std::uint64_t>::max();
        options.ca_file = settings.ca_file;
        // Refuses an error status or a wrong declared length before any body is stored. A missing
        // length is accepted, since on_body counts the bytes anyway.
        options.on_head = [&](const http::Response& head) {
            if (head.status >= 400)
                refused = refused_with(file.name, head.status);
            else if (head.declared_length && *head.declared_length != file.size)
                refused = not_as_listed(file.name).error();
            if (refused) return false;
            step(received);
            return true;
        };
        options.on_body = [&](std::span<const std::uint8_t> piece) {
            // Checked before appending, so the body never outgrows the space reserved for it. A
            // body that ends too short passes here and fails the match in stage.
            if (body.size() + piece.size() > file.size) {
                refused = not_as_listed(file.name).error();
                return false;
            }
            body.insert(body.end(), piece.begin(), piece.end());
            received += piece.size();
            const auto now = std::chrono::steady_clock::now();
            // Steps are spaced by the interval, but the last piece of the last file is reported
            // regardless, so the page sees the full count.
            if (now - last_step >= settings.progress_interval || received == total) {
                step(received);
                last_step = now;
            }
            return true;
        };
        auto response = http::perform(request, options, stop);
        // Tested before the response, because a stopped transfer may also come back as a failure
        // and would then be shown as a network error.
        if (stop.stop_requested()) return cancelled();
        if (!response) {
            // A callback that returned false ends the transfer too; its own reason is kept in
            // place of the client's general one.
            if (refused) return std::unexpected(std::move(*refused));
            core::log::warn("ocr", "model download failed: " + response.error().message);
            return core::fail(Kind::network, std::move(response.error().message));
        }
        if (response->status >= 400)
            return std::unexpected(refused_with(file.name, response->status));
        files.push_back(std::move(body));
    }
    on_step(core::Json{{"kind", "install"}});

    // The checks and writes run on the blocking pool; when the wait is
    // abandoned, the work still ends there and its temporary files go with
    // its dropped result.
    core::OneShot<Staged> result;
    auto sender = std::make_shared<core::OneShot<Staged>::Sender>(result.sender());
    // The bodies are moved in and the folder copied because this work can outlast the call. An
    // exception sends nothing, which leaves the wait below without a result.
    blocking.spawn([sender, files = std::move(files), models](std::stop_token) {
        try {
            sender->send(stage(files, models));
        } catch (...) {
        }
    });
    auto staged = result.wait(stop);
    // A stop wins even when staging has finished: the result is dropped and its temporary files
    // are removed.
    if (stop.stop_requested()) return cancelled();
    if (!staged) return core::fail("the model files were not written");
    if (!*staged) return std::unexpected(std::move(staged->error()));

    // No wait from here on: a cancellation cannot cut into the moves.
    TempFiles& temporary = **staged;
    for (std::size_t i = 0; i < kModelFiles.size(); ++i) {
        std::error_code error;
        std::filesystem::rename(temporary.paths[i], models / std::string(kModelFiles[i].name),
                                error);
        // The rest are removed with `temporary`.
        if (error) return core::fail_os(error.value(), "move " + temporary.paths[i].string());
        // Clearing the entry hands the file over, so the destructor no longer counts it among
        // those to remove.
        temporary.paths[i].clear();
    }
    // Once, after the last rename, so one flush covers all the new names.
    sync_folder(models);
    return {};
}

}  // namespace ocr
