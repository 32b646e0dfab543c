/*
 * Answers questions about paths from their text alone, without asking the file system.
 * path_components cuts the text at slashes, and the other functions work on its parts, so doubled
 * or trailing slashes make no difference to them. The parts are views into the caller's text,
 * which must outlive them. with_extension goes back to the raw text as well, to keep the folder
 * part as it was written.
 */
#include "core/path_parts.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/text_case.hpp"

namespace core {
namespace {

bool is_name(std::string_view part) {
    return part != "." && part != "..";
}

// Start of the last component in the raw text, once trailing separators and
// trailing "." parts are set aside.
std::string_view trimmed_tail(std::string_view raw) {
    // Removing one ending can expose the other, hence the loop: "a/b/./" becomes "a/b/." and then
    // "a/b". A lone "/" stays.
    for (;;) {
        if (raw.size() > 1 && raw.back() == '/') {
            raw.remove_suffix(1);
        } else if (raw.size() >= 2 && raw.ends_with("/.")) {
            raw.remove_suffix(2);
        } else {
            return raw;
        }
    }
}

}  // namespace

PathComponents path_components(std::string_view raw) {
    PathComponents out;
    out.absolute = raw.starts_with('/');
    std::size_t pos = 0;
    // "/a//b/./" gives the parts "a" and "b": empty pieces and later "." pieces are dropped, while
    // ".." is kept for the caller to judge.
    while (pos <= raw.size()) {
        std::size_t end = raw.find('/', pos);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view part = raw.substr(pos, end - pos);
        // Only a relative path's very first part starts at 0 ("./a").
        if (!part.empty() && (part != "." || pos == 0)) out.parts.push_back(part);
        pos = end + 1;
    }
    return out;
}

std::optional<std::vector<std::string_view>> inside_components(std::string_view raw) {
    PathComponents c = path_components(raw);
    if (c.absolute) return std::nullopt;
    std::vector<std::string_view> out;
    out.reserve(c.parts.size());
    for (std::string_view part : c.parts) {
        // Refused even where the path would come back inside, as in "a/../b". An empty text or "."
        // gives an empty list, not nullopt.
        if (part == "..") return std::nullopt;
        if (part != ".") out.push_back(part);
    }
    return out;
}

// `link` holds the parts of the link's own path, and `target` is followed from the folder that
// holds it. For a link a/b/l the depth starts at 2, so "../../c" stays inside and "../../../c"
// does not.
bool link_stays_inside(std::span<const std::string_view> link, std::string_view target) {
    if (target.empty() || link.empty()) return false;
    PathComponents c = path_components(target);
    if (c.absolute) return false;
    // Depth below the top of the folder holding the link.
    std::size_t depth = link.size() - 1;
    for (std::string_view part : c.parts) {
        if (part == "..") {
            // Tested before the decrement, since the unsigned depth would wrap. A climb above the
            // top is refused even if later parts lead down again.
            if (depth == 0) return false;
            --depth;
        } else if (part != ".") {
            ++depth;
        }
    }
    return true;
}

std::string normal_path(const std::filesystem::path& path) {
    PathComponents c = path_components(path.native());
    std::string out = c.absolute ? "/" : "";
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        if (i > 0) out += '/';
        out += c.parts[i];
    }
    return out;
}

// "a//b/" equals "a/b", but "./a" differs from "a", and ".." is compared as written, not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return normal_path(a) == normal_path(b);
}

std::optional<std::string> file_name(const std::filesystem::path& path) {
    PathComponents c = path_components(path.native());
    if (c.parts.empty() || !is_name(c.parts.back())) return std::nullopt;
    return std::string(c.parts.back());
}

// "/a" gives "/", "a" gives an empty path, and "/" or an empty path gives nullopt. A last ".." is
// dropped like a name, so "a/.." gives "a".
std::optional<std::filesystem::path> parent_path(const std::filesystem::path& path) {
    PathComponents c = path_components(path.native());
    if (c.parts.empty()) return std::nullopt;
    std::string out = c.absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
        if (i > 0) out += '/';
        out += c.parts[i];
    }
    return std::filesystem::path(out);
}

namespace {

// (stem, extension) of a file name, split at its last '.', where a name whose
// only '.' is its first byte is all stem.
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
    // "a.tar.gz" splits into "a.tar" and "gz"; "a." has an empty extension, which is not the same
    // as none.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::optional<std::string> extension(const std::filesystem::path& path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    // The view points into `name`, so it is copied into a string before returning.
    auto ext = split_name(*name).second;
    if (!ext) return std::nullopt;
    return std::string(*ext);
}

std::optional<std::string> file_stem(const std::filesystem::path& path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    return std::string(split_name(*name).first);
}

std::optional<std::filesystem::path> with_extension(const std::filesystem::path& path,
                                                    std::string_view ext) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    // With "md", "x//y/old.txt/" is trimmed to "x//y/old.txt", its head is "x//y/", and the result
    // is "x//y/old.md".
    std::string_view raw = trimmed_tail(path.native());
    std::size_t slash = raw.rfind('/');
    std::string_view head =
        slash == std::string_view::npos ? std::string_view{} : raw.substr(0, slash + 1);
    std::string out(head);
    out += split_name(*name).first;
    // The dot is added even when `ext` is empty, so `ext` comes without one.
    out += '.';
    out += ext;
    return std::filesystem::path(out);
}

bool has_extension(const std::filesystem::path& path,
                   std::span<const std::string_view> extensions) {
    auto ext = extension(path);
    if (!ext || !is_valid_utf8(*ext)) return false;
    // Only the path's side is lowered, so the entries of `extensions` must be lower-case and have
    // no dot.
    for (char& c : *ext) c = ascii_lower(c);
    return std::ranges::find(extensions, std::string_view(*ext)) != extensions.end();
}

bool has_extension(const std::filesystem::path& path,
                   std::initializer_list<std::string_view> extensions) {
    return has_extension(path,
                         std::span<const std::string_view>(extensions.begin(), extensions.size()));
}

}  // namespace core
