/*
 * Decides whether a page's call may reach its handler by looking its name up in two tables of
 * entries. Denials are tried before grants, and a name found in neither is refused, except for the
 * channel data command. build_tables fills only the allowed table.
 */
#include "config/access.hpp"

#include <fnmatch.h>

namespace config::access {
namespace {

bool context_matches(const Entry& entry, const Call& call);

bool entry_matches(const Entry& entry, const Call& call) {
    // One hit in either list is enough; with both lists empty the entry matches no place.
    bool place = false;
    for (const auto& p : entry.windows) place = place || pattern_matches(p, call.window);
    for (const auto& p : entry.webviews) place = place || pattern_matches(p, call.webview);
    return place && context_matches(entry, call);
}

bool context_matches(const Entry& entry, const Call& call) {
    if (entry.local) return call.local_origin;
    return !call.local_origin && pattern_matches(entry.remote_pattern, call.url);
}

bool any_matches(const Table& table, const Call& call, bool check_place) {
    auto it = table.find(call.name);
    if (it == table.end()) return false;
    for (const auto& entry : it->second)
        if (check_place ? entry_matches(entry, call) : context_matches(entry, call)) return true;
    return false;
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view label) {
    // fnmatch needs zero-terminated text, which a view does not promise. With flags 0, "*" also
    // spans "/", so one star can cover a whole URL path.
    std::string p(pattern), l(label);
    return fnmatch(p.c_str(), l.c_str(), 0) == 0;
}

Tables build_tables() {
    Tables tables;
    const Entry main_only{.local = true, .remote_pattern = {}, .windows = {"main"}, .webviews = {}};
    for (auto name : program_commands()) tables.allowed[std::string(name)] = {main_only};
    for (auto name : shell_commands()) tables.allowed[std::string(name)] = {main_only};
    return tables;
}

bool allowed(const Tables& tables, const Call& call) {
    // A denial binds whatever the window; only its context must match.
    if (any_matches(tables.denied, call, false)) return false;
    if (any_matches(tables.allowed, call, true)) return true;
    return call.name == kChannelDataCommand;
}

}  // namespace config::access
