// Documents the operating system asked the program to open: named on the
// command line at launch, or handed later to the running instance. The page
// may not be loaded yet when they arrive, and it may read only what it was
// given, so they wait in a pending list; the page hears "opened-files" when
// the list grew and drains it with `take_opened_files`, which also grants it
// each path.
//
// Besides, bytes held for a path, which the document read falls back to when
// the file itself is gone. Nothing fills the held map today (the operating
// system hands over paths, never contents); the read still asks it.
//
// Threads: any. The pending list and the held map each have their own mutex
// and no operation holds both.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/encoding.hpp"
#include "file_io/held.hpp"

namespace opened {

class OpenedFiles final : public file_io::HeldDocuments {
  public:
    // Called for every URL that is not a file URL (sign-in redirects arrive
    // this way), while the list is locked: it must not call back into here.
    using UrlHandler = std::function<void(const std::string& url)>;

    // Appends the paths that carry a document extension, as text (invalid
    // UTF-8 replaced). True when the list grew.
    bool add_paths(std::span<const std::filesystem::path> paths);
    // For each URL in order: a non-file URL goes to `handler` first; then any
    // URL that converts to a local path (no host or "localhost") is added as
    // add_paths adds paths. True when the list grew.
    bool add_urls(std::span<const std::string> urls, const UrlHandler& handler);
    // Empties the list and answers its former content, in arrival order.
    std::vector<std::string> take_pending();

    // The held bytes (file_io/held.hpp).
    std::optional<core::Bytes> take_held(const std::filesystem::path& path) override;
    void hold(const std::filesystem::path& path, core::Bytes bytes) override;

  private:
    std::mutex pending_mutex_;
    std::vector<std::string> pending_;
    std::mutex held_mutex_;
    std::unordered_map<std::string, core::Bytes> held_;
};

}  // namespace opened
