/*
 * Works out where the application data folder belongs and, as a separate step, makes sure that a
 * folder exists there.
 */
#include "config/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace config {

core::Result<std::filesystem::path> default_data_dir(std::string_view identifier) {
    namespace fs = std::filesystem;
    // A relative or empty value is passed over, not treated as an error, and the home folder is
    // tried next.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return fs::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
            home = pw->pw_dir;
        else
            return core::fail("no home folder for the application data folder");
    }
    return fs::path(home) / ".local" / "share" / identifier;
}

core::Status ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return core::fail_os(ec.value(), "create " + dir.parent_path().string());
    // Setting the mode in mkdir leaves no moment with wider access. EEXIST may also mean a plain
    // file, so the stat below decides.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return core::fail_os(errno, "create " + dir.string());
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return core::fail_os(errno, "stat " + dir.string());
    if (!S_ISDIR(st.st_mode)) return core::fail_os(ENOTDIR, dir.string());
    return {};
}

}  // namespace config
