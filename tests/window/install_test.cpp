// A per-user install as a user makes it: scripts/install-user into a fresh
// HOME, the installed program reaching its window with the program's icon,
// then --uninstall leaving HOME as it was.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/program.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using window_testing::Program;
using window_testing::Session;

// HOME without what the program itself writes when it runs (its data and
// cache folders, and the test's own program folders).
std::map<std::string, std::string> home_without_program_data(const fs::path& home) {
    auto tree = testing_support::tree_snapshot(home);
    std::erase_if(tree, [](const auto& entry) {
        const std::string& path = entry.first;
        return path.starts_with("data/com.ferrant.brindleword") || path.starts_with("cache/") ||
               path.starts_with("program-");
    });
    return tree;
}

TEST(PerUserInstall, InstalledProgramShowsItsIconAndUninstallRestoresHome) {
    TempDir home;
    Session session(home.path());
    const auto before = home_without_program_data(home.path());

    fs::path script = fs::path(std::getenv("SORREL_SOURCE_DIR")) / "scripts/install-user";
    std::vector<std::string> env = session.environment();
    env.push_back("SORREL_BUILD_FROM=" + testing_support::bin_dir().parent_path().string());
    for (int round = 0; round < 2; ++round) {  // a second install replaces the first
        auto installed =
            testing_support::run_process(script, {}, "", std::chrono::seconds(300), env);
        ASSERT_EQ(installed.exit_status, 0) << installed.err;
    }
    const fs::path program = home / ".local/lib/sorrel/bin/sorrel";
    const fs::path launcher = home / "data/applications/com.ferrant.brindleword.desktop";
    ASSERT_TRUE(fs::exists(program));
    EXPECT_TRUE(fs::exists(home / ".local/lib/sorrel/.sorrel-install"));
    EXPECT_TRUE(fs::exists(home / "data/icons/hicolor/256x256/apps/com.ferrant.brindleword.png"));
    auto valid =
        testing_support::run_process("/usr/bin/desktop-file-validate", {launcher.string()}, "");
    EXPECT_EQ(valid.exit_status, 0) << valid.err;
    EXPECT_NE(testing_support::read_file(launcher).find("Exec=\"" + program.string() + "\" %F\n"),
              std::string::npos);

    {
        Program started(session, {.program = program});
        window_testing::XClient x(session.x.display());
        std::optional<unsigned long> w;
        ASSERT_TRUE(window_testing::eventually([&] {
            w = x.find("벨록 에디터");
            return w && x.viewable(*w);
        })) << started.log();
        auto icon = x.icon(*w);
        ASSERT_GE(icon.size(), 2u + 32 * 32);
        EXPECT_EQ(icon[0], 32u);
        EXPECT_EQ(icon[1], 32u);
        // The program's own picture: a rounded tile, clear in the corner and
        // opaque in the middle.
        EXPECT_EQ((icon[2] >> 24) & 0xff, 0u);
        EXPECT_EQ((icon[2 + 16 * 32 + 16] >> 24) & 0xff, 0xffu);
        // The launcher's StartupWMClass names the window's class.
        EXPECT_NE(testing_support::read_file(launcher).find(
                      "StartupWMClass=" + x.wm_class(*w).second + "\n"),
                  std::string::npos)
            << x.wm_class(*w).second;

        // The PDF engine loads from the installed private library folder on
        // the first PDF work: a captured page joined into a PDF.
        auto joined = started.eval(R"(
            const box = {x: 0, y: 0, width: 50, height: 40};
            const page = new Uint8Array(await __sorrel.invoke('capture_pdf_page', box));
            const frame = standin.packPrintFrame('', [[box, page]]);
            const pdf = new Uint8Array(await __sorrel.invoke('merge_pdf', frame));
            return String.fromCharCode(...pdf.slice(0, 5));)");
        ASSERT_TRUE(joined) << joined.error() << started.log();
        EXPECT_EQ(*joined, "%PDF-");
    }

    auto removed =
        testing_support::run_process(script, {"--uninstall"}, "", std::chrono::seconds(60), env);
    ASSERT_EQ(removed.exit_status, 0) << removed.err;
    EXPECT_EQ(home_without_program_data(home.path()), before);
}

}  // namespace
