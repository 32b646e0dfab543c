// Command access control. Every call from the page is checked here before any
// handler runs: the name must be granted, the calling window (or web view) must
// match the grant's window pattern, and the calling page must be the program's
// own content. The tables are built once at start-up and only read afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace config::access {

// One grant of a command name.
struct Entry {
    bool local = true;           // the program's own embedded content
    std::string remote_pattern;  // URL pattern, for remote grants
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

using Table = std::map<std::string, std::vector<Entry>, std::less<>>;

struct Tables {
    Table allowed;
    Table denied;
};

// The shell's internal command that fetches per-call channel data. It is never
// refused for lack of an entry, so the channels of granted commands keep
// working.
inline constexpr std::string_view kChannelDataCommand = "plugin:__channel|fetch";

// The 152 program commands and 99 shell commands granted to window "main".
const std::vector<std::string_view>& program_commands();
const std::vector<std::string_view>& shell_commands();

// Builds the tables: every granted name with the one entry {local, windows
// "main", no web views}.
Tables build_tables();

struct Call {
    std::string_view name;
    std::string_view window;
    std::string_view webview;
    bool local_origin = true;
    std::string_view url;  // the calling page's address when not local
};

// True when the call may proceed to its handler.
bool allowed(const Tables& tables, const Call& call);

// Whole-label glob match ("*" and "?"); "main" matches only "main".
bool pattern_matches(std::string_view pattern, std::string_view label);

}  // namespace config::access
