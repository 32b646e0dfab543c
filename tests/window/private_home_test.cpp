// Window tests keep out of the real home: what GLib (and so GTK and WebKit)
// takes for the home and the XDG folders lies in a temporary folder of this
// process's own.
#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

TEST(WindowTests, RunInAHomeOfTheirOwn) {
    const std::string home = g_get_home_dir();
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_NE(std::filesystem::weakly_canonical(home),
              std::filesystem::weakly_canonical(user->pw_dir));
    EXPECT_TRUE(std::filesystem::path(home).filename().string().starts_with("sorrel-home-"))
        << home;
    EXPECT_TRUE(std::filesystem::is_directory(home));
    for (const char* folder :
         {g_get_user_config_dir(), g_get_user_data_dir(), g_get_user_cache_dir(),
          g_get_user_state_dir(), g_get_user_runtime_dir()}) {
        EXPECT_TRUE(std::string(folder).starts_with(home + "/")) << folder;
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    }
}
