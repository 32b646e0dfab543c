// Crash reports: the start-up steps, the crash handlers and the sender.
//
// A crash (an uncaught exception reaching std::terminate, or a fatal signal)
// is written to a spool file in the application data folder from inside the
// handler, with async-signal-safe calls only: everything the handler needs is
// prepared at start-up. The next start sends each spooled crash through the
// event filter and removes it. Message events are filtered when captured and
// sent at once. One sender thread does all network work, with libcurl.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace bug_report {

// True while automatic crash reports are on. Read by the filter on any
// thread; written at start-up and by set_error_reports.
inline std::atomic<bool> AUTOMATIC{true};

inline constexpr std::string_view kMarkerName = "error-reports-off";

struct Settings {
    std::string dsn;      // https://<public key>@<host>/<project>
    std::string release;  // "brindleword@" + version
    std::filesystem::path data_dir;
    // Test builds only: crash right after start-up, so tests can check what
    // the next start sends: "terminate:<text>" throws <text> where nothing
    // catches it, "abort" and "segv" raise those signals. Empty: no crash.
    std::string crash_on_start;
};

// Where a DSN sends events, with the key it authenticates with.
struct Endpoint {
    std::string store_url;
    std::string public_key;
};
std::optional<Endpoint> parse_dsn(std::string_view dsn);

// The operating system's name and version (os-release NAME and VERSION_ID).
struct OsInfo {
    std::optional<std::string> name;
    std::optional<std::string> version;
};
const OsInfo& os_info();

}  // namespace bug_report
