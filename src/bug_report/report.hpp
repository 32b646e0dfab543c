// Messages for the crash reporter. Callers report a few failures that the
// maker must hear about (for example a local wipe that failed).
#pragma once

#include <string_view>

#include "core/log.hpp"

namespace bug_report {
void message(core::log::Level level, std::string_view text);
}  // namespace bug_report
