#include "updater/on_quit.hpp"

namespace updater {
// No update can be downloaded in this build yet, so quitting has nothing to install.
void install_on_quit() {}
void relaunch_if_installed() {}
}  // namespace updater
