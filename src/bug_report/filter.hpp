// Which crash-report events may leave the machine, and in what form. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace bug_report {

inline constexpr std::string_view kDist = "df317a627ad5";
inline constexpr std::string_view kEnvironment = "production";

// Cuts the user's folder name out of every home-folder path in `text`:
// "/Users/<name>", "/home/<name>" and "\Users\<name>" (with a drive letter
// before it, if any) each become "~".
std::string hide_user_folders(std::string_view text);

// The event as it may be sent, or nullopt when it must not be sent at all:
// everything is dropped while automatic reports are off; otherwise server
// name, user, request and extra data are removed, user folders are hidden in
// the message, exception values and image paths, and the distribution is set.
std::optional<core::Json> filter_event(core::Json event, bool automatic);

}  // namespace bug_report
