/*
 * Records which paths the user chose and answers whether a given path is covered by them. Paths
 * are normalised in the same way when stored and when looked up, so the sets hold plain strings
 * and the disk is never touched. Files, folders and picture-page bases live in separate sets,
 * which the queries consult one after another, releasing each lock before taking the next.
 */
#include "file_io/grants.hpp"

#include "core/encoding.hpp"
#include "core/path_parts.hpp"
#include "file_io/policy.hpp"

namespace file_io {

void GrantedPaths::grant_files(std::span<const std::filesystem::path> paths) {
    // One lock covers the whole batch, so a query on another thread sees all of these files or
    // none. Granting a path twice changes nothing.
    std::lock_guard lock(files_mutex_);
    for (const auto& path : paths) files_.insert(core::normal_path(path));
}

void GrantedPaths::grant_files(std::initializer_list<std::filesystem::path> paths) {
    grant_files(std::span<const std::filesystem::path>(paths.begin(), paths.size()));
}

void GrantedPaths::grant_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(folders_mutex_);
    folders_.insert(core::normal_path(folder));
}

bool GrantedPaths::folder(const std::filesystem::path& folder) const {
    std::lock_guard lock(folders_mutex_);
    return folders_.contains(core::normal_path(folder));
}

void GrantedPaths::grant_picture_pages(const std::filesystem::path& base) {
    std::lock_guard lock(pages_mutex_);
    pages_.insert(core::normal_path(base));
}

bool GrantedPaths::file(const std::filesystem::path& path) const {
    {
        std::lock_guard lock(files_mutex_);
        if (files_.contains(core::normal_path(path))) return true;
    }
    // Only the immediate parent is looked up: with /d granted, /d/a.hwp passes and /d/x/a.hwp does
    // not.
    if (auto parent = core::parent_path(path)) {
        std::lock_guard lock(folders_mutex_);
        if (folders_.contains(core::normal_path(*parent))) return true;
    }
    return in_picture_pages(path);
}

// A grant for the file itself or for a picture page is enough and skips the name rules below. A
// script picked by name is therefore writable, while the same script reached only through its
// folder is refused.
bool GrantedPaths::writable(const std::filesystem::path& path) const {
    {
        std::lock_guard lock(files_mutex_);
        if (files_.contains(core::normal_path(path))) return true;
    }
    if (in_picture_pages(path)) return true;
    auto parent = core::parent_path(path);
    if (!parent) return false;
    {
        std::lock_guard lock(folders_mutex_);
        if (!folders_.contains(core::normal_path(*parent))) return false;
    }
    auto name = core::file_name(path);
    if (!name || name->starts_with('.')) return false;
    return !has_extension(path, std::span<const std::string_view>(kLauncherExtensions));
}

// Works backwards from a page name to the bases it could have come from, so that granting a base
// need not list its pages in advance.
bool GrantedPaths::in_picture_pages(const std::filesystem::path& path) const {
    auto stem = core::file_stem(path);
    auto ext = core::extension(path);
    if (!stem || !ext || !core::is_valid_utf8(*stem) || !core::is_valid_utf8(*ext)) return false;
    if (!has_extension(path, std::span<const std::string_view>(kPicturePageExtensions)))
        return false;
    std::size_t digits = 0;
    while (digits < stem->size() && (*stem)[stem->size() - 1 - digits] >= '0' &&
           (*stem)[stem->size() - 1 - digits] <= '9')
        ++digits;
    if (digits < 3) return false;
    // has_extension held, so the path has a file name and therefore a parent
    // (possibly the empty one of a bare relative name).
    std::filesystem::path folder = core::parent_path(path).value_or(std::filesystem::path());
    std::lock_guard lock(pages_mutex_);
    // A base name may itself end in digits, so each split is tried. For pic0012.png there are four
    // digits: n = 3 looks up pic0.png and n = 4 looks up pic.png. The extension keeps its
    // spelling, so pic001.PNG looks for pic.PNG.
    for (std::size_t n = 3; n <= digits; ++n) {
        std::string name = stem->substr(0, stem->size() - n) + "." + *ext;
        if (pages_.contains(core::normal_path(folder / name))) return true;
    }
    return false;
}

void SelectedPaths::add(std::span<const std::filesystem::path> paths) {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths) paths_.insert(core::normal_path(path));
}

bool SelectedPaths::contains(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(core::normal_path(path));
}

void remember_drop(FileSelections& selections, GrantedPaths& grants,
                   std::span<const std::filesystem::path> dropped) {
    // These are two separate steps under different locks, so for a moment another thread may find
    // the file accepted as an attachment but not yet granted as a document.
    selections.dropped.add(dropped);
    grants.grant_files(dropped);
}

}  // namespace file_io
