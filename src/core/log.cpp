#include "core/log.hpp"

#include <memory>
#include <mutex>

namespace core::log {
namespace {
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
}  // namespace

void set_sink(Sink sink) {
    std::shared_ptr<const Sink> next;
    if (sink) next = std::make_shared<const Sink>(std::move(sink));
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    // The sink runs outside the lock so that a slow sink never blocks set_sink.
    if (sink) (*sink)(level, target, message);
}

const char* level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "?";
}

}  // namespace core::log
