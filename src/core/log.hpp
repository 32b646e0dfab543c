// Logging facade. Modules write diagnostic lines under their own target name;
// nothing is printed unless the embedding program installs a sink. The shipped
// program installs none. Thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace core::log {

enum class Level { error, warn, info, debug, trace };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function removes it.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
    write(Level::error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
    write(Level::warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
    write(Level::info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
    write(Level::debug, target, message);
}

const char* level_name(Level level);

}  // namespace core::log
