/*
 * Turns manifest text into a Release and ranks semantic versions. parse_manifest reads the top
 * level through the kFields table, settles the version first, then takes url and signature either
 * from the platform's own entry, read through the same table, or from the top level. It does not
 * judge whether the release is an update: is_newer does that separately, by way of
 * compare_versions and compare_pre.
 */
#include "updater/manifest.hpp"

#include <charconv>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace updater {
namespace {

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part.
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

// Only digits count as a number, so "1a", "-1" and an empty identifier give nothing and are
// compared as words.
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
    // The first differing pair decides. For "beta.2" against "beta.10" the words are equal, then 2
    // is below 10, so the result is -1; compared as text, "10" would come first.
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
    // All shared identifiers are equal here, so the longer list is higher: "alpha" is below
    // "alpha.1".
    return xs.size() < ys.size() ? -1 : 1;
}

namespace jr = core::json_reader;
namespace jrec = core::json_record;

// A text, or nothing for a value of any other type: a manifest that puts
// something else where a text belongs is read as if the key were absent.
struct TextOrNothing {
    static core::Json write(const std::optional<std::string>& value) {
        return value ? core::Json(*value) : core::Json(nullptr);
    }
    static jr::Read<std::optional<std::string>> read(const jr::Node& node) {
        if (node.kind() != jr::Node::Kind::string) return std::nullopt;
        return std::string(node.text());
    }
};

// Any value, null included: a null "platforms" is refused, not absent.
struct Given {
    static core::Json write(const std::optional<core::Json>& value) {
        return value.value_or(nullptr);
    }
    static jr::Read<std::optional<core::Json>> read(const jr::Node& node) {
        return jr::to_json(node);
    }
};

// Only read. The top level and each platform's entry are read alike; the
// entry's url and signature may also stand at the top level.
struct Fields {
    std::optional<std::string> version;
    std::optional<std::string> name;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<core::Json> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

const jrec::Table<Fields> kFields{
    "struct Manifest",
    {jrec::field<&Fields::version, TextOrNothing>("version", jrec::Presence::when_set),
     jrec::field<&Fields::name, TextOrNothing>("name", jrec::Presence::when_set),
     jrec::field<&Fields::notes, TextOrNothing>("notes", jrec::Presence::when_set),
     jrec::field<&Fields::pub_date, TextOrNothing>("pub_date", jrec::Presence::when_set),
     jrec::field<&Fields::platforms, Given>("platforms", jrec::Presence::when_set),
     jrec::field<&Fields::url, TextOrNothing>("url", jrec::Presence::when_set),
     jrec::field<&Fields::signature, TextOrNothing>("signature", jrec::Presence::when_set)},
    {.refuse_repeats = false}};

}  // namespace

// Numbers are compared rather than subtracted, so no difference can overflow or wrap. The
// pre-release matters only when all three numbers are equal.
int compare_versions(const config::SemVer& a, const config::SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return compare_pre(a.pre, b.pre);
}

// Both texts must parse, and equal versions are not newer. "v1.10.0" against "1.9.3" is true,
// because minor 10 is above 9 as a number.
bool is_newer(std::string_view offered, std::string_view current) {
    auto a = config::parse_semver(config::strip_v(offered));
    auto b = config::parse_semver(config::strip_v(current));
    return a && b && compare_versions(*a, *b) > 0;
}

core::Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
    auto parsed = core::parse_json(text);
    if (!parsed)
        return core::fail("the release manifest is not valid JSON: " + parsed.error().message);
    if (!parsed->is_object()) return core::fail("the release manifest is not a JSON object");
    const auto tree = jr::from_json(*parsed);
    auto manifest = kFields.read(tree);
    if (!manifest) return core::fail("the release manifest is not a JSON object");

    Release release;
    // "name" stands in when "version" is absent or is not a text. A "version" that is a text but
    // does not parse is an error below, with no second try at "name".
    auto version = manifest->version ? manifest->version : manifest->name;
    if (!version) return core::fail("the release manifest names no version");
    auto semver = config::parse_semver(config::strip_v(*version));
    if (!semver)
        return core::fail("the release manifest's version is not a semantic version: " + *version);
    // Written out from the parsed version, so a leading "v" in the manifest does not reach the
    // release.
    release.version = semver->text();
    release.notes = std::move(manifest->notes);
    release.pub_date = std::move(manifest->pub_date);

    const std::string no_package =
        "the release manifest has no package for the platform " + std::string(platform);
    // Starts out as the top level, which serves as the entry when there is no "platforms". The
    // manifest is moved from here, so version, notes and date have to be taken before this.
    Fields entry = std::move(*manifest);
    if (entry.platforms) {
        if (!entry.platforms->is_object())
            return core::fail("the release manifest's \"platforms\" is not an object");
        auto it = entry.platforms->find(std::string(platform));
        // Once "platforms" is given, a missing platform is an error even if the top level has a
        // url and a signature.
        if (it == entry.platforms->end() || !it->is_object()) return core::fail(no_package);
        const auto platform_tree = jr::from_json(*it);
        auto read = kFields.read(platform_tree);
        if (!read) return core::fail(no_package);
        // Replaces the whole entry, so a top-level url or signature does not fill a gap in the
        // platform's own. The read fields own their texts, so the JSON that `it` points into may
        // go.
        entry = std::move(*read);
    }
    if (!entry.url || !entry.signature) return core::fail(no_package);
    release.url = std::move(*entry.url);
    release.signature = std::move(*entry.signature);
    return release;
}

}  // namespace updater
