/*
 * Moves paths and URLs into the pending list of OpenedFiles and tells the page through an event
 * without payload. The page answers with the registered command, which empties the list, grants
 * each path taken and returns them. The event only signals; the data stays in the list until that
 * command runs.
 */
#include "opened/open.hpp"

#include <unistd.h>

#include "core/json.hpp"

namespace opened {

std::optional<std::filesystem::path> current_folder() {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    return cwd;
}

std::vector<std::filesystem::path> absolute(std::span<const std::string> args,
                                            const std::optional<std::filesystem::path>& folder) {
    std::filesystem::path base = folder.value_or(std::filesystem::path());
    std::vector<std::filesystem::path> out;
    // Joining covers both cases: /a with "x" gives /a/x, /a with "/b/y" gives /b/y. An empty base
    // leaves the argument unchanged.
    for (std::size_t i = 1; i < args.size(); ++i) out.push_back(base / args[i]);
    return out;
}

std::vector<std::filesystem::path> absolute(std::span<const std::string> args) {
    return absolute(args, current_folder());
}

void open(OpenedFiles& opened, ipc::EventSink& events,
          std::span<const std::filesystem::path> paths) {
    if (opened.add_paths(paths)) events.emit(kOpenedFilesEvent, nullptr);
}

void open_urls(OpenedFiles& opened, ipc::EventSink& events, std::span<const std::string> urls,
               const OpenedFiles::UrlHandler& handler) {
    if (opened.add_urls(urls, handler)) events.emit(kOpenedFilesEvent, nullptr);
}

std::vector<std::string> take_opened_files(OpenedFiles& opened, file_io::GrantedPaths& grants) {
    // The list's lock is released before the grants' lock is taken.
    std::vector<std::string> taken = opened.take_pending();
    std::vector<std::filesystem::path> paths(taken.begin(), taken.end());
    // Granted before the list is returned, so the page never holds a path it was not yet given.
    grants.grant_files(std::span<const std::filesystem::path>(paths));
    return taken;
}

void register_commands(ipc::Registry& registry, OpenedFiles& opened,
                       file_io::GrantedPaths& grants) {
    // Both objects are captured by reference and must outlive the registered command.
    registry.add0("take_opened_files", ipc::Runs::sync, [&opened, &grants] {
        return ipc::Answer::ok(core::Json(take_opened_files(opened, grants)));
    });
}

}  // namespace opened
