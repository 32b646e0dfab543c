// The paths the user has chosen. The page may read or write a document path
// only when the user picked it (open, folder and save panels, drops, the lists
// the program reopens); it may read an attachment or insert a picture only
// when the user picked or dropped that very file. Both registries only grow:
// nothing is revoked for the life of the process.
//
// Paths are raw bytes and compare by `normal_path` (path_parts.hpp): never
// canonicalised, so /d/x/../a.hwp is not /d/a.hwp and /D/a.hwp is not either.
//
// Threads: any. Each set has its own mutex and no operation holds two, so
// there is no lock order to keep.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace file_io {

// The extensions whose saved files may be exported as numbered picture pages
// (pic.png gives pic001.png, pic002.png, ...).
inline constexpr std::string_view kPicturePageExtensions[] = {"bmp", "jpeg", "jpg",
                                                              "gif", "png",  "wmf"};

// Extensions (compared ignoring ASCII case) that a write through a folder
// grant refuses: files the desktop or a shell would run.
inline constexpr std::string_view kLauncherExtensions[] = {
    "desktop", "sh", "bash", "zsh", "py", "pl", "run", "appimage", "service"};

class GrantedPaths {
  public:
    void grant_files(std::span<const std::filesystem::path> paths);
    void grant_files(std::initializer_list<std::filesystem::path> paths);
    // Grants every direct child of `folder` (not deeper descendants, not the
    // folder itself).
    void grant_folder(const std::filesystem::path& folder);
    // Grants the numbered page files derived from `base` (see file()).
    void grant_picture_pages(const std::filesystem::path& base);

    // Whether `path` is granted: as a file, as a direct child of a granted
    // folder, or as a numbered page of a picture-page base (a stem ending in
    // at least three ASCII digits; stripping n = 3, 4, ... of them and adding
    // the extension exactly as written names the base).
    bool file(const std::filesystem::path& path) const;

    // Whether the page may write `path`: granted as a file or a picture page,
    // or a direct child of a granted folder whose name neither starts with "."
    // nor ends in a launcher or script extension. Choosing a folder consents
    // to saving documents in it, not to planting hidden files or something
    // the desktop would run.
    bool writable(const std::filesystem::path& path) const;

    // Whether `folder` itself was granted as a folder (compared component by
    // component, never resolved; a folder inside it is not).
    bool folder(const std::filesystem::path& folder) const;

  private:
    bool in_picture_pages(const std::filesystem::path& path) const;

    mutable std::mutex files_mutex_;
    std::unordered_set<std::string> files_;
    mutable std::mutex folders_mutex_;
    std::unordered_set<std::string> folders_;
    mutable std::mutex pages_mutex_;
    std::unordered_set<std::string> pages_;
};

// One set of chosen files.
class SelectedPaths {
  public:
    void add(std::span<const std::filesystem::path> paths);
    bool contains(const std::filesystem::path& path) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> paths_;
};

// Files dropped on the window and files picked in the attachment panel.
// Attachments may come from either; pictures to insert only from drops, since
// only a drop shows that the user meant that very file to go into the text.
struct FileSelections {
    SelectedPaths dropped;
    SelectedPaths picked;
};

// The window's drop hook: the shell hands over the paths of one drop (never
// of a drag that only passed over the window). They become readable as
// attachments and pictures, and are granted as documents.
void remember_drop(FileSelections& selections, GrantedPaths& grants,
                   std::span<const std::filesystem::path> dropped);

}  // namespace file_io
