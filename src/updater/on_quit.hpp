// What quitting and the end of the event loop ask of the updater.
#pragma once

#include <filesystem>
#include <optional>

namespace updater {

class Updater;

// Installs a downloaded update before the process ends. Nothing happens when
// `updater` is null or nothing was downloaded. Never fails; any thread.
void install_on_quit(Updater* updater);

// Starts `program`, the installed new version (Updater::relaunch_target),
// when there is one. Main thread, after the event loop has ended.
void relaunch(const std::optional<std::filesystem::path>& program);

}  // namespace updater
