// What the build installs and ships: the install rules into a staging folder,
// and the release script's package taken through the updater's own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "updater/facility.hpp"
#include "updater/manifest.hpp"

namespace fs = std::filesystem;
using testing_support::run_process;
using testing_support::TempDir;

namespace {

fs::path build_dir() {
    return testing_support::bin_dir().parent_path();
}
fs::path source_dir() {
    return fs::path(std::getenv("SORREL_SOURCE_DIR"));
}

std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) out.insert(fs::relative(entry.path(), root).string());
    return out;
}

TEST(InstallRules, InstallExactlyTheProgramItsLauncherAndItsIconsAndTheLauncherValidates) {
    TempDir dest;
    auto installed =
        run_process("/usr/bin/cmake", {"--install", build_dir().string(), "--prefix", "/usr"}, "",
                    std::chrono::seconds(120), {"DESTDIR=" + dest.path().string()});
    ASSERT_EQ(installed.exit_status, 0) << installed.err;

    std::set<std::string> expected = {
        "usr/bin/sorrel", "usr/bin/libonnxruntime.so.1",
        "usr/lib/sorrel/web-extensions/libsorrel-web-extension.so",
        "usr/share/applications/com.ferrant.brindleword.desktop",
        "usr/share/icons/hicolor/scalable/apps/com.ferrant.brindleword.svg"};
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        expected.insert("usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                        std::to_string(size) + "/apps/com.ferrant.brindleword.png");
    EXPECT_EQ(files_below(dest.path()), expected);

    fs::path launcher = dest / "usr/share/applications/com.ferrant.brindleword.desktop";
    auto valid = run_process("/usr/bin/desktop-file-validate", {launcher.string()}, "");
    EXPECT_EQ(valid.exit_status, 0) << valid.err << (valid.lines.empty() ? "" : valid.lines[0]);
    std::string text = testing_support::read_file(launcher);
    EXPECT_NE(text.find("Name=벨록 에디터\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\"/usr/bin/sorrel\" %F\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Icon=com.ferrant.brindleword\n"), std::string::npos) << text;
    // No file associations and none of the fields the packaging leaves unset.
    for (const char* absent : {"MimeType=", "Categories=", "Comment=", "GenericName="})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST(ReleasePackage, IsSignedForItsVersionAndTheUpdaterInstallsIt) {
    TempDir dir;
    fs::path pub = dir / "key.pub", sec = dir / "key.sec";
    ASSERT_EQ(
        run_process("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()}, "")
            .exit_status,
        0);
    auto made =
        run_process(source_dir() / "scripts/release",
                    {"--key", sec.string(), "--url-base", "https://dl.test/sorrel/", "--out",
                     (dir / "out").string()},
                    "", std::chrono::seconds(300), {"SORREL_BUILD_FROM=" + build_dir().string()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    ASSERT_EQ(made.lines.size(), 1u) << made.err;

    auto release = updater::parse_manifest(made.lines[0], "linux-x86_64");
    ASSERT_TRUE(release) << release.error().message;
    EXPECT_EQ(release->version, "1.4.0");
    EXPECT_EQ(release->url, "https://dl.test/sorrel/sorrel-1.4.0-linux-x86_64.tar.gz");

    // A per-user install of an older version takes the package through the
    // updater's verification and swap.
    fs::path root = dir / "home/.local/lib/sorrel";
    testing_support::write_installation(root, "bin/sorrel", "#!/bin/sh\necho 1.3.0\n");
    updater::Settings settings;
    settings.endpoints = {"https://dl.test/brindleword/latest.json"};
    settings.pubkey = core::base64_encode(core::as_bytes(testing_support::read_file(pub)));
    settings.current_version = "1.3.0";
    settings.executable = root / "bin/sorrel";
    auto facility = updater::Facility::create(settings);
    ASSERT_TRUE(facility) << facility.error().message;
    std::string package = testing_support::read_file(dir / "out/sorrel-1.4.0-linux-x86_64.tar.gz");
    auto installed = facility->install(*release, core::as_bytes(package));
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(files_below(root),
              (std::set<std::string>{".sorrel-install", "bin/sorrel",
                                      "lib/sorrel/web-extensions/libsorrel-web-extension.so"}));
    EXPECT_EQ(testing_support::read_file(root / "bin/sorrel"),
              testing_support::read_file(testing_support::bin_dir() / "sorrel"));
    EXPECT_TRUE((fs::status(root / "bin/sorrel").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
}

TEST(Fonts, TheFontThePageNamesForKoreanTextIsInstalled) {
    // Without it every Hangul syllable of the page shows as a box.
    auto match =
        run_process("/usr/bin/fc-match", {"-f", "%{family}\n", "Noto Sans CJK KR:lang=ko"}, "");
    ASSERT_EQ(match.exit_status, 0) << match.err;
    ASSERT_FALSE(match.lines.empty());
    EXPECT_NE(match.lines[0].find("Noto Sans CJK KR"), std::string::npos) << match.lines[0];
    const std::string css = testing_support::read_file(source_dir() / "dist/assets/app.css");
    EXPECT_NE(css.find("\"Noto Sans CJK KR\""), std::string::npos);
}

}  // namespace
