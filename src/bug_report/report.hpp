// Messages for the crash reporter. Callers report a few failures that the
// maker must hear about (for example a local wipe that failed, or an update
// that could not be installed while quitting). Thread-safe; never blocks
// except in flush.
#pragma once

#include <chrono>
#include <string_view>

#include "core/log.hpp"

namespace bug_report {

// Captures `text` as a message event at `level` (warn or error) and queues it
// for sending at once, through the event filter. Before the client is started
// the message is dropped.
void message(core::log::Level level, std::string_view text);

// Waits until every event captured so far has been handed to the service, at
// most `timeout`. True when nothing is left.
bool flush(std::chrono::milliseconds timeout);

}  // namespace bug_report
