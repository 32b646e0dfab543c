// Logging facade. Modules write diagnostic lines under their own target name
// (the module); a sink decides where they go. Both programs install the GLib
// sink at start-up; tests may install their own. Thread-safe.
//
// A line never carries a secret, a token or document content. Callers keep to
// that; as a second line of defence every line is scrubbed before any sink
// sees it (see `scrub`).
#pragma once

#include <functional>
#include <string>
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

// Installs the sink that hands every line to GLib's structured log with the
// module as its domain: the journal when standard error is connected to it (a
// desktop session), standard error otherwise. Info and debug lines appear only
// when G_MESSAGES_DEBUG names the module or "all", as for GLib's own messages.
void use_glib_sink();

// The line with credentials masked: the query and fragment of every address
// (presigned addresses carry their signature there), the word after "Bearer",
// and the value after a credential-like key ("token=", "\"password\":", …).
std::string scrub(std::string_view message);

}  // namespace core::log
