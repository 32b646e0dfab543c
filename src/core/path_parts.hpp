// Paths as the user gave them: byte strings split into components, never
// canonicalised (no link resolution, no case folding, no Unicode
// normalisation). The registries of granted paths and every "same file?"
// comparison use `normal_path` for equality and hashing. Pure; any thread.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// A path split into its components: empty parts (repeated or trailing
// separators) vanish, "." vanishes except as the first part of a relative
// path, ".." stays. The parts view `raw`.
struct PathComponents {
    bool absolute = false;
    std::vector<std::string_view> parts;
};
PathComponents path_components(std::string_view raw);

// The components of a relative path that names a place inside the folder it
// is joined to (an archive's entry, a file of a skill): `path_components`
// without any "."; nothing when the path is absolute or any component is
// "..". An empty list names the folder itself ("", "./").
std::optional<std::vector<std::string_view>> inside_components(std::string_view raw);
// Whether a symbolic link whose place inside the folder is `link` (as
// `inside_components` gives it) and whose text is `target` leads inside the
// folder by its text: the target is relative and, read from the link's own
// folder, never climbs above the top. Links through other links can still
// leave: only the links as they lie on disk tell that.
bool link_stays_inside(std::span<const std::string_view> link, std::string_view target);

// The path's components joined again so that two paths are equal exactly when
// their component sequences are: repeated separators count as one, a trailing
// separator is ignored, an inner "." is dropped (a leading "./" of a relative
// path is kept), ".." stays. A leading "/" marks an absolute path.
// "/a//b/./c/" -> "/a/b/c"; "./a" stays "./a"; "/a/../b" stays "/a/../b".
std::string normal_path(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The last component, absent when the path ends in "..", is a bare root, is
// "." or is empty. "/d/a.hwp/" and "/d/a.hwp/." give "a.hwp".
std::optional<std::string> file_name(const std::filesystem::path& path);
// Everything before the last component; absent for a bare root or an empty
// path. "a.hwp" gives "" (the current folder).
std::optional<std::filesystem::path> parent_path(const std::filesystem::path& path);
// The part of the file name after its last '.'; absent when the name has no
// '.', when its only '.' is the first byte (".hwp") or when it is "..".
// "a." has the empty extension.
std::optional<std::string> extension(const std::filesystem::path& path);
// The file name without its extension (".hwp" is all stem).
std::optional<std::string> file_stem(const std::filesystem::path& path);
// The path with its extension replaced by `ext`, or given `ext` when it has
// none: "a.hwp" and "a" both give "a.bak". Absent when there is no file name.
std::optional<std::filesystem::path> with_extension(const std::filesystem::path& path,
                                                    std::string_view ext);

// Whether the path's extension, lowered in ASCII only, is one of `extensions`
// (which must be lower case). A name without an extension (".hwp", "a") or
// with an empty one ("a.") matches nothing; only the last extension counts.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> extensions);
bool has_extension(const std::filesystem::path& path,
                   std::initializer_list<std::string_view> extensions);

}  // namespace core
