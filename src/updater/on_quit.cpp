#include "updater/on_quit.hpp"

#include <fcntl.h>
#include <spawn.h>

#include <cstring>

#include "core/error.hpp"
#include "core/log.hpp"
#include "updater/updater.hpp"

extern char** environ;

namespace updater {

void install_on_quit(Updater* updater) {
    if (updater) updater->install_on_quit();
}

void relaunch(const std::optional<std::filesystem::path>& program) {
    if (!program || program->empty()) return;
    // The new version runs on its own: a session of its own, no input, and no
    // wait here (this process is about to end).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string path = program->string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        core::log::error("updater", "업데이트한 앱을 다시 열지 못했습니다: " + path + ": " +
                                        core::os_reason(rc));
}

}  // namespace updater
