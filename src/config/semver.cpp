/*
 * Parses version text strictly into numbers, pre-release and build parts, and writes it back in
 * the same form. The parser peels the text from the right, build first, then pre-release, until
 * only three numbers remain, and one bad part rejects the whole.
 */
#include "config/semver.hpp"

#include <charconv>

namespace config {
namespace {

bool parse_number(std::string_view part, std::uint64_t& out) {
    if (part.empty()) return false;
    if (part.size() > 1 && part[0] == '0') return false;  // no leading zeros
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size();
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; numeric ones in the pre-release part may not
// have leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        // A trailing dot puts start at the end of the text, so the next identifier is empty and
        // refused, as in "rc.".
        std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty()) return false;
        bool numeric = true;
        for (char c : id) {
            if (!is_ident_char(c)) return false;
            numeric = numeric && c >= '0' && c <= '9';
        }
        if (numeric_rule && numeric && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::string SemVer::text() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part goes first because it may hold dashes: "1.2.3-rc.1+b-7" gives build "b-7",
    // then pre "rc.1".
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::size_t d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    std::size_t d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), v.major) ||
        !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

// Drops every leading "v", so "vv1.2.3" gives "1.2.3"; the result still points into the caller's
// text.
std::string_view strip_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

}  // namespace config
