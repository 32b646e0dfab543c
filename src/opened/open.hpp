// The roads by which opened documents reach the page: the command line, at
// launch or handed to the running instance (`absolute`, then `open`), the
// URLs the desktop hands over (`open_urls`), and the page draining the list
// with the command `take_opened_files`.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file_io/grants.hpp"
#include "ipc/dispatcher.hpp"
#include "opened/opened.hpp"

namespace opened {

inline constexpr const char* kOpenedFilesEvent = "opened-files";

// The command-line arguments after the program name (`args[0]` is skipped),
// each joined to `folder`, the folder the command was given in: an absolute
// argument stays as it is, "." and ".." are kept. When the folder is
// unknown, the arguments stay as given. A second start hands its command
// line to the running instance with its own folder, and this same rule
// applies there.
std::vector<std::filesystem::path> absolute(std::span<const std::string> args,
                                            const std::optional<std::filesystem::path>& folder);
// The same with this process's current folder.
std::vector<std::filesystem::path> absolute(std::span<const std::string> args);
// This process's current folder, when it can be determined.
std::optional<std::filesystem::path> current_folder();

// Adds the documents among `paths` and emits "opened-files" when the pending
// list grew. Main thread (the set-up step).
void open(OpenedFiles& opened, ipc::EventSink& events,
          std::span<const std::filesystem::path> paths);

// Adds the documents among the URLs of an open request (see
// OpenedFiles::add_urls) and emits "opened-files" when the list grew. Main
// thread.
void open_urls(OpenedFiles& opened, ipc::EventSink& events, std::span<const std::string> urls,
               const OpenedFiles::UrlHandler& handler);

// Drains the pending list and grants every drained path as a file.
std::vector<std::string> take_opened_files(OpenedFiles& opened, file_io::GrantedPaths& grants);

// Registers `take_opened_files` (synchronous, no arguments).
void register_commands(ipc::Registry& registry, OpenedFiles& opened, file_io::GrantedPaths& grants);

}  // namespace opened
