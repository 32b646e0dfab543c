// Exporting every cloud document of the account, with the older versions
// the backend keeps, into a new folder inside a folder the user picks
// (cloud_export_all):
//
//   <picked>/벨록 에디터 클라우드 문서 2025-01-31/
//     보고서.hwp                      the current content, under a safe name
//     보고서 이전 버전/03 2025-01-31 14-05/보고서.hwp
//                                     the third older version, by local time
//
// One file in memory at a time; the export folder is made one level only (an
// existing one is an error) and nothing written is ever deleted or
// overwritten. Progress goes to the page as "cloud-export-progress". The
// backend calls and downloads run under the session watch. A command task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "cloud_queue/upload.hpp"
#include "core/json_record.hpp"
#include "file_io/grants.hpp"
#include "ipc/request.hpp"
#include "platform/dialogs.hpp"

namespace cloud_queue {

inline constexpr std::string_view kExportProgressEvent = "cloud-export-progress";
inline constexpr std::string_view kExportFolderPrefix = "벨록 에디터 클라우드 문서 ";
inline constexpr std::string_view kVersionsSuffix = " 이전 버전";
// The most cloud files one export lists.
inline constexpr std::size_t kExportFileLimit = 10'000;
// The widest time offset the page may give, in minutes either way.
inline constexpr std::int64_t kOffsetLimit = 1'440;

struct ExportProgress {
    std::uint64_t done = 0;    // downloads attempted
    std::uint64_t failed = 0;  // downloads, writes, folders and listings that failed
    std::uint64_t total = 0;   // downloads known so far

    bool operator==(const ExportProgress&) const = default;
};

struct Export {
    std::uint64_t files = 0;
    std::uint64_t failed = 0;
    std::string path;

    bool operator==(const Export&) const = default;
};

// The forms the page receives, {"done","failed","total"} and
// {"files","failed","path"}; each table also reads its form back.
extern const core::json_record::Table<ExportProgress> kExportProgressForm;
extern const core::json_record::Table<Export> kExportForm;
core::Json to_json(const ExportProgress& progress);
core::Json to_json(const Export& result);

// "YYYY-MM-DD" (at least four year digits) of `seconds` since 1970, UTC;
// days by floor division, so times before 1970 land on the right day.
std::string civil_date(std::int64_t seconds);
// The folder of the k-th older version: "kk YYYY-MM-DD HH-MM".
std::string version_folder(std::size_t k, std::int64_t seconds);

// Whole seconds since 1970 by the system clock (0 before 1970).
std::int64_t unix_seconds();

struct ExportHost {
    CloudHost cloud;
    platform::Dialogs& dialogs;
    file_io::GrantedPaths& grants;
    ipc::EventSink& events;
    // Seconds since 1970 now (tests fix the day).
    std::function<std::int64_t()> now = unix_seconds;
};

// The command: null (nullopt) when the user cancels the folder picker.
// 400 for an offset outside ±1440 minutes, before anything else.
core::Result<std::optional<Export>> export_all(const ExportHost& host, std::string_view owner,
                                               std::int64_t offset_minutes, std::stop_token stop);

void register_export_command(ipc::Registry& registry, ExportHost host);

}  // namespace cloud_queue
