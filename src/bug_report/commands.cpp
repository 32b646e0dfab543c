/*
 * Switches automatic crash reports on or off and tells the page how reporting is configured. The
 * choice lives twice, as a marker file in the data folder and as the AUTOMATIC flag;
 * set_error_reports changes the file first and the flag only once that worked, so a failed call
 * leaves the flag as it was. The config answer reads the same flag.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bug_report/bug_report.hpp"
#include "config/paths.hpp"
#include "core/error.hpp"
#include "ipc/dispatcher.hpp"

namespace bug_report {
namespace {

// The text an input/output error shows: the system's sentence and its code.
std::string io_text(int code) {
    return core::os_reason(code);
}

}  // namespace

std::optional<std::string> set_error_reports(const std::filesystem::path& data_dir, bool enabled) {
    const std::filesystem::path marker = data_dir / kMarkerName;
    if (enabled) {
        // A marker that is already gone counts as success, so turning reports on twice is
        // harmless.
        if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return io_text(errno);
        AUTOMATIC.store(true);
        return std::nullopt;
    }
    // The application data folder is private; folders above it are created
    // as any other folder would be.
    if (auto made = config::ensure_private_dir(data_dir); !made)
        return io_text(made.error().code ? made.error().code : EIO);
    // Nothing is written into the marker: its presence alone means off, and an existing one is
    // simply emptied.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return io_text(errno);
    ::close(fd);
    AUTOMATIC.store(false);
    return std::nullopt;
}

core::Json config_json(const Settings& settings) {
    const OsInfo& os = os_info();
    // The flag is loaded on each call, while the settings are the copy captured at registration.
    // An unknown system name or version becomes JSON null.
    return core::Json{{"dsn", settings.dsn},
                      {"release", settings.release},
                      {"dist", kDist},
                      {"environment", kEnvironment},
                      {"automatic", AUTOMATIC.load()},
                      {"osName", os.name ? core::Json(*os.name) : core::Json()},
                      {"osVersion", os.version ? core::Json(*os.version) : core::Json()}};
}

void register_commands(ipc::Registry& registry, const Settings& settings) {
    using ipc::Answer;
    using ipc::Runs;
    registry.add<bool>("set_error_reports", Runs::sync, {"enabled"},
                       [data_dir = settings.data_dir](bool enabled) {
                           auto error = set_error_reports(data_dir, enabled);
                           return error ? Answer::message(std::move(*error)) : Answer::ok();
                       });
    registry.add0("bug_report_config", Runs::sync,
                  [settings] { return Answer::ok(config_json(settings)); });
}

}  // namespace bug_report
