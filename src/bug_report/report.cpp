#include "bug_report/report.hpp"

namespace bug_report {
// No crash reporter is started in this build yet; messages are dropped.
void message(core::log::Level, std::string_view) {}
}  // namespace bug_report
