#include "updater/manifest.hpp"

#include <charconv>
#include <vector>

#include "core/json.hpp"

namespace updater {
namespace {

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        out.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::optional<std::uint64_t> numeric(std::string_view id) {
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Pre-release precedence (semver 2.0.0, item 11): a version without one is
// higher; identifiers compare left to right, numbers below words.
int compare_pre(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    auto xs = split_dots(a), ys = split_dots(b);
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        auto nx = numeric(xs[i]), ny = numeric(ys[i]);
        if (nx && ny) {
            if (*nx != *ny) return *nx < *ny ? -1 : 1;
        } else if (nx || ny) {
            return nx ? -1 : 1;
        } else if (int c = xs[i].compare(ys[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (xs.size() == ys.size()) return 0;
    return xs.size() < ys.size() ? -1 : 1;
}

std::optional<std::string> text_field(const core::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

int compare_versions(const config::SemVer& a, const config::SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return compare_pre(a.pre, b.pre);
}

bool is_newer(std::string_view offered, std::string_view current) {
    auto a = config::parse_semver(config::strip_v(offered));
    auto b = config::parse_semver(config::strip_v(current));
    return a && b && compare_versions(*a, *b) > 0;
}

core::Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
    auto parsed = core::parse_json(text);
    if (!parsed)
        return core::fail("the release manifest is not valid JSON: " + parsed.error().message);
    const core::Json& manifest = *parsed;
    if (!manifest.is_object()) return core::fail("the release manifest is not a JSON object");

    Release release;
    auto version = text_field(manifest, "version");
    if (!version) version = text_field(manifest, "name");
    if (!version) return core::fail("the release manifest names no version");
    auto semver = config::parse_semver(config::strip_v(*version));
    if (!semver)
        return core::fail("the release manifest's version is not a semantic version: " + *version);
    release.version = semver->text();
    release.notes = text_field(manifest, "notes");
    release.pub_date = text_field(manifest, "pub_date");

    const core::Json* entry = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object())
            return core::fail("the release manifest's \"platforms\" is not an object");
        auto it = platforms->find(std::string(platform));
        if (it == platforms->end() || !it->is_object())
            return core::fail("the release manifest has no package for the platform " +
                              std::string(platform));
        entry = &*it;
    }
    auto url = text_field(*entry, "url");
    auto signature = text_field(*entry, "signature");
    if (!url || !signature)
        return core::fail("the release manifest has no package for the platform " +
                          std::string(platform));
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return release;
}

}  // namespace updater
