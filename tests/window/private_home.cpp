// Linked into every window test: the test process, and every program it
// starts, gets HOME and the XDG folders in a fresh temporary folder of its
// own, so GTK's recently-used list, WebKit's salt and whatever else a desktop
// library keeps there never reach the real home. Set before main() runs,
// before GLib first reads them; removed when the process ends normally.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

namespace {

class PrivateHome {
  public:
    PrivateHome() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorrel-home-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("window tests: no private home folder");
            std::abort();
        }
        root_ = pattern;
        ::setenv("HOME", root_.c_str(), 1);
        const std::pair<const char*, const char*> folders[] = {{"XDG_CONFIG_HOME", "config"},
                                                               {"XDG_DATA_HOME", "data"},
                                                               {"XDG_CACHE_HOME", "cache"},
                                                               {"XDG_STATE_HOME", "state"},
                                                               {"XDG_RUNTIME_DIR", "runtime"}};
        for (auto [variable, folder] : folders) {
            std::string path = root_ + "/" + folder;
            ::mkdir(path.c_str(), 0700);
            ::setenv(variable, path.c_str(), 1);
        }
    }
    ~PrivateHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

  private:
    std::string root_;
};

const PrivateHome home;

}  // namespace
