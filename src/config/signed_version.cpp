/*
 * Checks that the version named in a signature's comment is the one offered, and puts both texts
 * in the error when they differ. The comment is searched field by field, then both versions lose
 * their leading "v"s and are compared as parsed versions, or as plain text when either does not
 * parse.
 */
#include "config/signed_version.hpp"

#include <optional>
#include <string>

#include "config/semver.hpp"

namespace config {
namespace {

std::optional<std::string_view> signed_version_field(std::string_view comment) {
    constexpr std::string_view key = "version:";
    std::size_t start = 0;
    while (start <= comment.size()) {
        std::size_t tab = comment.find('\t', start);
        std::string_view field = comment.substr(
            start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        // The key must open the field: "file:version:1" is no match.
        if (field.starts_with(key)) return field.substr(key.size());
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return std::nullopt;
}

}  // namespace

core::Status check_signed_version(std::string_view trusted_comment, std::string_view offered) {
    auto field = signed_version_field(trusted_comment);
    if (!field)
        return core::fail("the update signature does not name the version it was signed for");
    std::string_view signed_text = strip_v(*field);
    std::string_view offered_text = strip_v(offered);
    auto a = parse_semver(signed_text);
    auto b = parse_semver(offered_text);
    // Build metadata counts, so "1.2.3" and "1.2.3+5" differ even though both parse.
    bool same = (a && b) ? *a == *b : signed_text == offered_text;
    if (!same)
        return core::fail("the update signature was made for version " + std::string(*field) +
                          ", not for the offered version " + std::string(offered));
    return {};
}

}  // namespace config
