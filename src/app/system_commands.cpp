#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/app.hpp"
#include "core/encoding.hpp"

namespace app {

std::string os_user_name() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return core::utf8_lossy(found->pw_name);
    // A user without a passwd entry (a container, say) still has a login name.
    if (const char* user = std::getenv("USER")) return core::utf8_lossy(user);
    return std::to_string(geteuid());
}

void register_system_commands(ipc::Registry& registry, Shell& shell) {
    using ipc::Answer;
    using ipc::Runs;
    // Overlay scroll bars are a Windows setting; elsewhere there is no answer.
    registry.add0("windows_scrollbars_auto_hide", Runs::sync, [] { return Answer::ok(); });
    registry.add0("os_user_name", Runs::sync, [] { return Answer::ok(os_user_name()); });
    registry.add0("main_window_ready", Runs::sync, [&shell] {
        shell.editor_ready();
        return Answer::ok();
    });
}

}  // namespace app
