// What quitting asks of the updater.
#pragma once

namespace updater {
// Installs a downloaded update before the process ends.
void install_on_quit();
// Starts the installed new version after the event loop has ended.
void relaunch_if_installed();
}  // namespace updater
