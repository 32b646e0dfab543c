// Preloaded into the window program by the update relaunch test. Once the
// program has started its updated self, it stays on a few seconds longer, as
// a slow exit on a loaded machine would: started while the old process still
// held the one-instance name, the new version would hand itself over to the
// dying process and end, and the test sees that every time instead of now
// and then. Other programs the process starts (WebKit's) are left alone.
#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

#include <string_view>

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[],
                           char* const envp[]) {
    static const auto next =
        reinterpret_cast<decltype(&posix_spawn)>(dlsym(RTLD_NEXT, "posix_spawn"));
    int status = next(pid, path, actions, attributes, argv, envp);
    if (status == 0 && std::string_view(path).ends_with("/bin/sorrel")) sleep(3);
    return status;
}
