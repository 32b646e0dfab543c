// What quitting and the end of the event loop ask of the updater.
#pragma once

namespace updater {

class Updater;

// Installs a downloaded update before the process ends. Nothing happens when
// `updater` is null or nothing was downloaded. Never fails; any thread.
void install_on_quit(Updater* updater);

// Starts the installed new version, once install_update has installed one in
// this process. Main thread, after the event loop has ended.
void relaunch_if_installed();

}  // namespace updater
