/*
 * Exports an owner's cloud files into a new dated folder inside one the user picks. export_all()
 * checks the offset and the account, creates the folder and runs an Exporter under the session's
 * transfer watch. The Exporter lists the files completely before downloading them one by one, and
 * for documents it also fetches earlier versions into numbered, dated subfolders. A failed
 * download is counted and the run goes on, while a stop or a failed file listing ends it. Progress
 * events go out along the way, and the date helpers at the top supply the folder names.
 */
#include "cloud_queue/export.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

#include "account/failure.hpp"
#include "account/storage.hpp"
#include "cloud_queue/names.hpp"
#include "core/encoding.hpp"
#include "file_io/io_error.hpp"
#include "file_io/pickers.hpp"
#include "file_io/replace.hpp"

namespace cloud_queue {

namespace {

using account::pb::CloudFile;

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_days(std::int64_t days) {
    // Moves day zero to 1 March of year 0, so that a leap day is the last day of its counted year.
    // Day 0 of 1970 becomes 719468.
    days += 719'468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
    // lowered first to round down. 719468 gives era 4 and, below, day 135080 of that era.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto doe = static_cast<std::uint64_t>(days - era * 146'097);
    // Takes the leap days out before dividing by 365, giving a year of the era from 0 to 399. For
    // day 135080: (135080 - 92 + 3 - 0) / 365 = 369.
    const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    // The day of the year counted from 1 March, 0 to 365; here 135080 - 134774 = 306.
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March as 0. Day 306 gives 1532 / 153 = 10, which is January, and the
    // next line gives day 1.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the counted year that began the March before, so they add
    // one: 369 + 1600 + 1 = 1970.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
    return {year, month, day};
}

// Rounds down where plain division truncates: -1 / 86400 is 0, but the second before 1970 belongs
// to day -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Two digits is a minimum: 7 gives "07" and 120 gives "120". The buffer holds the longest 64-bit
// number.
std::string two(std::uint64_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%02llu", static_cast<unsigned long long>(n));
    return text;
}

// Seconds shifted by the offset, or none when the sum leaves int64.
std::optional<std::int64_t> shifted(std::int64_t seconds, std::int64_t offset_minutes) {
    std::int64_t out = 0;
    // The seconds come from the backend and can be anything, so the sum is checked. The product
    // relies on export_all() having limited the offset.
    if (__builtin_add_overflow(seconds, offset_minutes * 60, &out)) return std::nullopt;
    return out;
}

// Good for one run, since the counters and taken names are not reset. It keeps a reference to the
// host, which must outlive it.
class Exporter {
  public:
    Exporter(const ExportHost& host, std::string owner, std::string token,
             std::int64_t offset_minutes, std::filesystem::path folder)
        : host_(host),
          owner_(std::move(owner)),
          token_(std::move(token)),
          offset_(offset_minutes),
          folder_(std::move(folder)) {}

    // With three plain files of which one fails to download, the result says 2 files and 1 failed,
    // and the run still succeeds.
    core::Result<Export> run(std::stop_token stop) {
        auto files = list(stop);
        if (!files) return std::unexpected(std::move(files.error()));
        progress_.total = files->size();
        emit();
        for (const CloudFile& file : *files) {
            SORREL_TRY(running(stop));
            // File names and version folders at this level draw on the same taken_ set, so they
            // cannot be given the same path.
            fs::path chosen = unique(folder_, safe_name(file.name()), taken_);
            // Content is fetched by file_id(), while the versions are asked for by the document's
            // id().
            count(save(file.file_id(), chosen, stop));
            emit();
            if (document_name(file.name())) SORREL_TRY(export_versions(file, chosen, stop));
        }
        // Checked once more so that a stop during the last download is not reported as a finished
        // export.
        SORREL_TRY(running(stop));
        return Export{files_, progress_.failed, core::utf8_lossy(folder_.native())};
    }

  private:
    // Once the session watch stopped the export, nothing more is written.
    static core::Status running(std::stop_token stop) {
        if (stop.stop_requested()) return std::unexpected(account::account_changed_error());
        return {};
    }

    // Follows the cursor from page to page, starting with an empty one. A failure on a later page
    // drops what was gathered, so no partial list is exported.
    core::Result<std::vector<CloudFile>> list(std::stop_token stop) {
        std::vector<CloudFile> files;
        std::string cursor;
        while (true) {
            auto client = host_.cloud.account.backend.client();
            if (!client) return std::unexpected(std::move(client.error()));
            account::pb::CloudFileListRequest listing;
            listing.set_owner(owner_);
            listing.set_cursor(cursor);
            auto request = account::with_token(std::move(listing), token_);
            if (!request) return std::unexpected(std::move(request.error()));
            auto page = account::settle_account(host_.cloud.account.session, token_,
                                                client->list_cloud_files(*request, stop));
            if (!page) return std::unexpected(std::move(page.error()));
            for (CloudFile& file : *page->mutable_files()) files.push_back(std::move(file));
            if (files.size() > kExportFileLimit)
                return core::fail_status(502, "too many cloud files");
            if (page->cursor().empty()) return files;
            // The cursor has to grow with each page; a repeated one would loop forever. The
            // comparison is textual, so "10" after "9" is refused.
            if (page->cursor() <= cursor) return core::fail_status(502, "invalid cloud cursor");
            cursor = page->cursor();
        }
    }

    // The content of `file_id` written to `path`.
    core::Status save(const std::string& file_id, const fs::path& path, std::stop_token stop) {
        auto bytes = account::download_file(host_.cloud.account, owner_, file_id, token_, stop);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto written = file_io::write_atomic_matching(path, *bytes);
        if (!written) return file_io::fail_plain(written.error());
        return {};
    }

    // Failures count as done too, so the progress can reach its total when some files fail.
    void count(const core::Status& outcome) {
        ++progress_.done;
        if (outcome)
            ++files_;
        else
            ++progress_.failed;
    }

    core::Status export_versions(const CloudFile& file, const fs::path& chosen,
                                 std::stop_token stop) {
        auto client = host_.cloud.account.backend.client();
        if (!client) return std::unexpected(std::move(client.error()));
        account::pb::CloudFileVersionsRequest asked;
        asked.set_owner(owner_);
        asked.set_id(file.id());
        auto request = account::with_token(std::move(asked), token_);
        if (!request) return std::unexpected(std::move(request.error()));
        auto versions = account::settle_account(host_.cloud.account.session, token_,
                                                client->list_cloud_file_versions(*request, stop));
        // Comes before the result is looked at: a call cut short by the stop may also return an
        // error, which would otherwise be counted as a failed listing.
        SORREL_TRY(running(stop));
        if (!versions) {
            // Raises only the failed count. How many versions there are is unknown, so done and
            // total stay as they are, and the export goes on with the next file.
            ++progress_.failed;
            emit();
            return {};
        }
        if (versions->versions().empty()) return {};
        // The total grows during the run: ten files, the first with four versions, go from 10 to
        // 14.
        progress_.total += static_cast<std::uint64_t>(versions->versions_size());
        emit();

        // Built from the path already made unique, so two documents of the same name get separate
        // version folders.
        const std::string stem = core::utf8_lossy(chosen.stem().native());
        const fs::path holder = unique(folder_, stem + std::string(kVersionsSuffix), taken_);
        std::size_t k = 0;
        for (const auto& version : versions->versions()) {
            SORREL_TRY(running(stop));
            // Counts failed versions too, so the number in the folder name is the position in the
            // backend's list.
            ++k;
            // The lambda turns its early returns into one outcome for count(), so a bad time or
            // folder costs this version alone.
            count([&]() -> core::Status {
                auto local = shifted(version.created_at(), offset_);
                if (!local) return core::fail("invalid version time");
                const fs::path sub = holder / version_folder(k, *local);
                std::error_code ec;
                // Also creates the holder folder with its first version; one that exists already
                // is no error.
                fs::create_directories(sub, ec);
                if (ec) return file_io::fail_plain(file_io::IoError::os(ec.value()));
                return save(version.file_id(), sub / safe_name(version.name()), stop);
            }());
            emit();
        }
        return {};
    }

    // A progress event that cannot be delivered does not disturb the export.
    void emit() { (void)host_.events.emit(kExportProgressEvent, to_json(progress_)); }

    const ExportHost& host_;
    std::string owner_;
    std::string token_;
    std::int64_t offset_;
    fs::path folder_;
    std::set<std::string> taken_;
    ExportProgress progress_;
    std::uint64_t files_ = 0;
};

}  // namespace

const core::json_record::Table<ExportProgress> kExportProgressForm{
    "struct ExportProgress",
    {core::json_record::field<&ExportProgress::done>("done"),
     core::json_record::field<&ExportProgress::failed>("failed"),
     core::json_record::field<&ExportProgress::total>("total")}};

const core::json_record::Table<Export> kExportForm{
    "struct Export",
    {core::json_record::field<&Export::files>("files"),
     core::json_record::field<&Export::failed>("failed"),
     core::json_record::field<&Export::path>("path")}};

core::Json to_json(const ExportProgress& p) {
    return kExportProgressForm.write(p);
}

core::Json to_json(const Export& e) {
    return kExportForm.write(e);
}

// A clock set before 1970 counts as 0.
std::int64_t unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(),
                                  0);
}

// Expects seconds already shifted to local time. 86399 gives 1970-01-01, and -1 gives 1969-12-31.
std::string civil_date(std::int64_t seconds) {
    Civil c = civil_from_days(floor_div(seconds, 86'400));
    char year[32];
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(c.year));
    return std::string(year) + "-" + two(c.month) + "-" + two(c.day);
}

// The number keeps two versions from the same minute apart. For k = 3 and 90000 seconds the day is
// 1 and 3600 seconds remain, giving "03 1970-01-02 01-00". Rounding down keeps the rest between 0
// and 86399 before 1970 as well.
std::string version_folder(std::size_t k, std::int64_t seconds) {
    const std::int64_t in_day = seconds - floor_div(seconds, 86'400) * 86'400;
    return two(k) + " " + civil_date(seconds) + " " +
           two(static_cast<std::uint64_t>(in_day / 3600)) + "-" +
           two(static_cast<std::uint64_t>(in_day % 3600 / 60));
}

core::Result<std::optional<Export>> export_all(const ExportHost& host, std::string_view owner,
                                               std::int64_t offset_minutes, std::stop_token stop) {
    // Checked first: the date arithmetic below can then never overflow.
    if (offset_minutes < -kOffsetLimit || offset_minutes > kOffsetLimit)
        return core::fail_status(400, "invalid time offset");
    account::Session& session = host.cloud.account.session;
    auto token = session.file_owner(host.cloud.data_dir, owner);
    if (!token) return std::unexpected(std::move(token.error()));

    auto picked = file_io::pick_folder(host.dialogs, host.grants, stop);
    if (!picked) return std::unexpected(picked.error());
    // Closing the picker without a choice is a success without a value, and nothing has been
    // created yet.
    if (!*picked) return std::optional<Export>();
    // The picker may stay open for a long time, so the account is compared again before anything
    // is written.
    SORREL_TRY(session.same_file_account(*token));

    const std::int64_t now = std::max<std::int64_t>(host.now(), 0);
    std::set<std::string> taken;
    // This set is separate from the Exporter's, which names entries inside the new folder.
    fs::path folder =
        unique(fs::path(**picked),
               std::string(kExportFolderPrefix) + civil_date(now + offset_minutes * 60), taken);
    // Fails if the folder already exists, so the export does not mix its files into an older one.
    if (::mkdir(folder.c_str(), 0777) != 0) return file_io::fail_plain(file_io::IoError::os(errno));

    Exporter exporter(host, std::string(owner), std::move(*token), offset_minutes, folder);
    // The run must follow `export_stop`, the token of the transfer watch, rather than the caller's
    // `stop`. Files written before an early end stay in the folder.
    auto done = account::backup_transfer(
        session, stop, [&](std::stop_token export_stop) { return exporter.run(export_stop); });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::optional<Export>(std::move(*done));
}

void register_export_command(ipc::Registry& registry, ExportHost host) {
    // The handler shares ownership of the host, which keeps it alive for the Exporter's reference.
    auto shared = std::make_shared<ExportHost>(std::move(host));
    registry.add<std::string, std::int64_t>(
        "cloud_export_all", ipc::Runs::task, {"owner", "offsetMinutes"},
        [shared](std::string owner, std::int64_t offset_minutes) {
            return account::guarded([&] {
                auto result =
                    export_all(*shared, owner, offset_minutes, core::current_stop_token());
                if (!result) return account::Failure::of(result.error()).answer();
                return ipc::Answer::ok(*result ? to_json(**result) : core::Json(nullptr));
            });
        });
}

}  // namespace cloud_queue
