// Crash-report settings: the user's choice (automatic reports on or off, kept
// across starts by the marker file "error-reports-off" in the application data
// folder) and the reporting identity the page may read.
//
// Both commands run synchronously on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "bug_report/client.hpp"
#include "bug_report/filter.hpp"
#include "bug_report/report.hpp"
#include "core/json.hpp"

namespace ipc {
class Registry;
}

namespace bug_report {

// Turns automatic reports on (removes the marker) or off (writes it, creating
// the data folder when needed). The error is the input/output error's text;
// AUTOMATIC changes only after the file operation succeeded.
std::optional<std::string> set_error_reports(const std::filesystem::path& data_dir, bool enabled);

// The answer of bug_report_config: dsn, release, dist, environment,
// automatic, osName, osVersion, in that order.
core::Json config_json(const Settings& settings);

// Registers `set_error_reports` and `bug_report_config`.
void register_commands(ipc::Registry& registry, const Settings& settings);

}  // namespace bug_report
