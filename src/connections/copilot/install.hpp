// Installing the pinned GitHub Copilot runtime.
//
// The install downloads the pinned release archive (a .tgz) into memory,
// reporting progress, checks its SHA-256 against the pinned digest before
// anything is unpacked, unpacks only the program and "runtime.node" from
// "package/prebuilds/<platform>" into a staging folder ".tmpXXXXXX" beside
// the versions, writes their digest list, and puts the folder in place as
// the version folder by one rename. Older version folders (names starting
// with a digit) go afterwards, and staging folders an install left behind
// more than an hour ago go before each download.
//
// Installs run one at a time (INSTALL), also across an install whose task
// was stopped while its unpacking still runs on the blocking pool: the lock
// travels with that step and is released, after its staging folder is
// removed, where the step's result is dropped. The page's calls go through
// the slot RUNTIME_UPDATE, so a newer call (or the cancel command) stops the
// one before, which answers 499 "canceled".
//
// Thread: task threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "connections/copilot/runtime_files.hpp"
#include "connections/only_latest.hpp"
#include "connections/store.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/stop.hpp"

namespace connections::copilot {

// A progress message of the install: "download" with the bytes received and
// the announced length (0 when none), then "install" once, when the check
// and the unpacking begin.
struct RuntimeStep {
    enum class Kind { download, install };
    Kind kind = Kind::download;
    std::uint64_t received = 0;
    std::uint64_t total = 0;

    // {"kind":"download","received":…,"total":…} or {"kind":"install"}.
    core::Json to_json() const;
    bool operator==(const RuntimeStep&) const = default;
};
using Report = std::function<void(const RuntimeStep&)>;

extern Slot RUNTIME_UPDATE;
extern core::StopMutex INSTALL;

// The archive may be no larger, announced or received.
inline constexpr std::uint64_t kMaxArchive = std::uint64_t{512} << 20;
// Progress is reported at most this often (plus the first and last steps).
inline constexpr std::chrono::milliseconds kStepInterval{80};
// A staging folder untouched for longer was left by an install that died.
inline constexpr std::chrono::seconds kStaleStaging{3600};

inline constexpr std::string_view kNotCopilotText = "Copilot 연결을 찾지 못했습니다.";
inline constexpr std::string_view kNoReleaseText =
    "이 빌드에는 Copilot 실행 파일의 버전과 SHA-256 설정이 없어 설치할 수 없습니다.";
inline constexpr std::string_view kMismatchText =
    "받은 Copilot 실행 파일이 맞지 않습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kMissingFilesText = "runtime files missing";

// Removes staging folders of `runtime_folder` last changed more than an hour
// before `now`. Reports nothing.
void sweep_staging(const std::filesystem::path& runtime_folder,
                   std::filesystem::file_time_type now);

// Writes the program and its companion from the .tgz `archive` into
// `destination` (regular files only, without setuid or setgid bits, never
// through a link) and answers their digests. Every other entry is read past.
core::Result<FileDigests> unpack_runtime(const std::filesystem::path& destination,
                                         std::string_view platform,
                                         std::span<const std::uint8_t> archive);

// The whole install into `runtime_folder`; `report` gets each step in order
// on this thread. Answers the program's path; already installed and intact:
// at once, with no step and no request. `blocking` runs the check and the
// unpacking.
core::Result<std::filesystem::path> download_runtime(const Module& module,
                                                     const std::filesystem::path& runtime_folder,
                                                     const Report& report, core::TaskPool& blocking,
                                                     std::stop_token stop);

// `ai_connection_update_copilot_runtime` without its slot: the connection
// must be a copilot one; then the runtime folder is made and the install runs.
core::Status update_runtime(const Module& module, std::string_view id, const Report& report,
                            core::TaskPool& blocking, std::stop_token stop);

// The copilot connection that should offer the install: none when the
// runtime is installed and intact, else (missing or damaged) the first
// copilot connection, if any.
core::Result<std::optional<std::string>> update_target(const Module& module);

}  // namespace connections::copilot
