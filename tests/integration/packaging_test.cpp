// What the build installs and ships: the install rules into a staging folder,
// the per-user install, and the release script's packages taken through the
// updater's own checks and through dpkg. Every installed tree has the release
// layout, carries stripped binaries and reads text from a picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "config/context.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "support/installation.hpp"
#include "support/ocr_worker.hpp"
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
// The release test's fixed key pair, whose public key the test build trusts.
fs::path release_key() {
    return source_dir() / "tests/fixtures/release_key/minisign.key";
}

std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) out.insert(fs::relative(entry.path(), root).string());
    return out;
}

// The program and its private library folder, below the prefix (or the
// per-user install folder), the same in every layout.
const std::set<std::string> kProgramFiles = {
    "bin/sorrel", "lib/sorrel/libonnxruntime.so.1", "lib/sorrel/libsorrel-ocr.so",
    "lib/sorrel/libsorrel-pdf.so", "lib/sorrel/web-extensions/libsorrel-web-extension.so"};

std::set<std::string> under(const std::string& prefix, const std::set<std::string>& files) {
    std::set<std::string> out;
    for (const auto& file : files) out.insert(prefix + file);
    return out;
}

// The section names of an ELF file, its build id and the file its debug link
// names.
struct Elf {
    std::set<std::string> sections;
    std::string build_id;
    std::string debug_link;
};

Elf read_elf(const fs::path& file) {
    Elf elf;
    auto read = run_process("/usr/bin/readelf", {"-S", "-n", "-W", file.string()}, "");
    EXPECT_EQ(read.exit_status, 0) << file << read.err;
    static const std::regex section(R"(^\s*\[\s*\d+\]\s+(\S+))");
    static const std::regex build_id(R"(Build ID: ([0-9a-f]+))");
    std::smatch m;
    for (const auto& line : read.lines) {
        if (std::regex_search(line, m, section)) elf.sections.insert(m[1]);
        if (std::regex_search(line, m, build_id)) elf.build_id = m[1];
    }
    if (elf.sections.contains(".gnu_debuglink")) {
        auto link = run_process("/usr/bin/readelf", {"-p", ".gnu_debuglink", file.string()}, "");
        static const std::regex name(R"(\]\s+(\S+))");
        for (const auto& line : link.lines)
            // The first string; the checksum after it may read as one too.
            if (elf.debug_link.empty() && std::regex_search(line, m, name)) elf.debug_link = m[1];
    }
    return elf;
}

// An installed binary carries no debug information nor symbol table, and its
// debug link names the file beside the build that holds them, made from this
// very binary.
void expect_stripped(const fs::path& installed) {
    SCOPED_TRACE(installed.string());
    const Elf elf = read_elf(installed);
    EXPECT_FALSE(elf.sections.contains(".debug_info"));
    EXPECT_FALSE(elf.sections.contains(".symtab"));
    EXPECT_FALSE(elf.build_id.empty());
    ASSERT_EQ(elf.debug_link, installed.filename().string() + ".debug");
    const Elf debug = read_elf(build_dir() / "debug" / elf.debug_link);
    EXPECT_TRUE(debug.sections.contains(".debug_info"));
    EXPECT_TRUE(debug.sections.contains(".symtab"));
    EXPECT_EQ(debug.build_id, elf.build_id);
}

// The installed program's recognition worker, with ONNX Runtime from where
// the program loads it, reads a picture.
void expect_reads_a_picture(const fs::path& program) {
    const std::string picture = testing_support::render_png(
        700, 130, 56, [](void* cr) { testing_support::draw_text(cr, 20, 85, "HELLO WORLD 2024"); });
    auto run = testing_support::run_worker(program, {"--ocr-worker", SORREL_OCR_TEST_MODELS},
                                           testing_support::ocr_frame(picture));
    EXPECT_EQ(run.out, R"({"Ok":"HELLO WORLD 2024"})") << program;
    EXPECT_EQ(run.exit_status, 0) << program;
}

// Everything a system install puts below its prefix.
std::set<std::string> system_files() {
    std::set<std::string> files = kProgramFiles;
    files.insert("share/applications/com.ferrant.brindleword.desktop");
    files.insert("share/icons/hicolor/scalable/apps/com.ferrant.brindleword.svg");
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        files.insert("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                     "/apps/com.ferrant.brindleword.png");
    return files;
}

// The installed program, its extension, stripped, and its worker at work.
void expect_working_program(const fs::path& prefix) {
    expect_stripped(prefix / "bin/sorrel");
    expect_stripped(prefix / "lib/sorrel/web-extensions/libsorrel-web-extension.so");
    expect_stripped(prefix / "lib/sorrel/libsorrel-ocr.so");
    expect_stripped(prefix / "lib/sorrel/libsorrel-pdf.so");
    expect_reads_a_picture(prefix / "bin/sorrel");
}

TEST(InstallRules, InstallExactlyTheProgramItsLauncherAndItsIconsAndTheLauncherValidates) {
    TempDir dest;
    auto installed =
        run_process("/usr/bin/cmake", {"--install", build_dir().string(), "--prefix", "/usr"}, "",
                    std::chrono::seconds(120), {"DESTDIR=" + dest.path().string()});
    ASSERT_EQ(installed.exit_status, 0) << installed.err;

    EXPECT_EQ(files_below(dest.path()), under("usr/", system_files()));
    expect_working_program(dest / "usr");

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

TEST(PerUserInstall, CopiesTheReleaseLayoutWithAWorkingStrippedProgram) {
    TempDir home;
    auto installed =
        run_process(source_dir() / "scripts/install-user", {}, "", std::chrono::seconds(300),
                    {"HOME=" + home.path().string(),
                     "XDG_DATA_HOME=", "SORREL_BUILD_FROM=" + build_dir().string()});
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    const fs::path folder = home / ".local/lib/sorrel";
    std::set<std::string> expected = kProgramFiles;
    expected.insert(".sorrel-install");
    EXPECT_EQ(files_below(folder), expected);
    expect_working_program(folder);
}

TEST(ReleasePackage, IsSignedForItsVersionAndTheUpdaterInstallsIt) {
    TempDir dir;
    auto made =
        run_process(source_dir() / "scripts/release",
                    {"--key", release_key().string(), "--url-base", "https://dl.test/sorrel/",
                     "--out", (dir / "out").string()},
                    "", std::chrono::seconds(300), {"SORREL_BUILD_FROM=" + build_dir().string()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    ASSERT_EQ(made.lines.size(), 1u) << made.err;
    EXPECT_TRUE(std::regex_search(
        made.err, std::regex(R"(sizes: program [0-9.]+ MB, update package [0-9.]+ MB, )"
                             R"(\.deb [0-9.]+ MB \([0-9.]+ MB installed\), )"
                             R"(debug information [1-9][0-9.]* MB)")))
        << made.err;

    // Signed for the version the program itself reports, so that once
    // installed it is not offered again.
    auto context = run::inner();
    ASSERT_TRUE(context) << context.error().message;
    const std::string version = context->identity.version;
    auto release = updater::parse_manifest(made.lines[0], "linux-x86_64");
    ASSERT_TRUE(release) << release.error().message;
    EXPECT_EQ(release->version, version);
    const std::string package_name = "sorrel-" + version + "-linux-x86_64.tar.gz";
    EXPECT_EQ(release->url, "https://dl.test/sorrel/" + package_name);

    // A per-user install of an older version takes the package through the
    // verification of the build's own update key and the updater's swap.
    fs::path root = dir / "home/.local/lib/sorrel";
    testing_support::write_installation(root, "bin/sorrel", "#!/bin/sh\necho 1.3.0\n");
    updater::Settings settings = updater::settings_for(*context);
    settings.current_version = "1.3.0";
    settings.executable = root / "bin/sorrel";
    auto facility = updater::Facility::create(settings);
    ASSERT_TRUE(facility) << facility.error().message;
    std::string package = testing_support::read_file(dir / "out" / package_name);
    auto installed = facility->install(*release, core::as_bytes(package));
    ASSERT_TRUE(installed) << installed.error().message;
    std::set<std::string> expected = kProgramFiles;
    expected.insert(".sorrel-install");
    EXPECT_EQ(files_below(root), expected);
    EXPECT_TRUE((fs::status(root / "bin/sorrel").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    expect_working_program(root);

    // The system package holds the same program below /usr, recommends what
    // its spelling, fonts and sign-in need, and depends on the libraries the
    // program opens at run time, which dpkg-shlibdeps cannot see.
    const fs::path deb = dir / "out" / ("sorrel_" + version + "_amd64.deb");
    auto unpacked =
        run_process("/usr/bin/dpkg-deb", {"-x", deb.string(), (dir / "deb").string()}, "");
    ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
    EXPECT_EQ(files_below(dir / "deb"), under("usr/", system_files()));
    expect_working_program(dir / "deb/usr");
    auto recommends = run_process("/usr/bin/dpkg-deb", {"-f", deb.string(), "Recommends"}, "");
    ASSERT_EQ(recommends.lines.size(), 1u) << recommends.err;
    EXPECT_EQ(recommends.lines[0], "fonts-noto-cjk, gnome-keyring, hunspell-ko, hunspell-en-us");
    auto depends = run_process("/usr/bin/dpkg-deb", {"-f", deb.string(), "Depends"}, "");
    ASSERT_EQ(depends.lines.size(), 1u) << depends.err;
    std::set<std::string> names;  // each entry's package, its version bounds left out
    std::istringstream entries(depends.lines[0]);
    for (std::string entry; std::getline(entries, entry, ',');) {
        entry.erase(0, entry.find_first_not_of(' '));
        names.insert(entry.substr(0, entry.find(' ')));
    }
    for (const char* opened : {"libcurl4", "libheif1"})
        EXPECT_TRUE(names.contains(opened)) << opened << " in " << depends.lines[0];
}

TEST(ReleasePackage, RefusesABuildThatCouldNeverTakeAnUpdate) {
    TempDir dir;
    // Another key pair than the one the build trusts.
    fs::path other = dir / "other.key";
    ASSERT_EQ(
        run_process("/usr/bin/minisign",
                    {"-G", "-W", "-p", (dir / "other.pub").string(), "-s", other.string()}, "")
            .exit_status,
        0);
    // A build folder configured without an update key.
    const fs::path keyless = dir / "keyless-build";
    fs::create_directories(keyless);
    testing_support::write_file(keyless / "CMakeCache.txt",
                                "SORREL_UPDATE_HOST:STRING=https://download.invalid\n"
                                "SORREL_UPDATE_PUBKEY:STRING=\n");
    // The sources with the project's version raised after this build was
    // made: its program would report the old version from inside a package
    // signed as the new one.
    const fs::path raised = dir / "raised";
    fs::create_directories(raised / "scripts");
    fs::copy_file(source_dir() / "scripts/release", raised / "scripts/release");
    testing_support::write_file(
        raised / "CMakeLists.txt",
        std::regex_replace(testing_support::read_file(source_dir() / "CMakeLists.txt"),
                           std::regex(R"(project\(sorrel VERSION [0-9.]+)"),
                           "project(sorrel VERSION 99.0.0"));
    struct Case {
        const char* name;
        fs::path build;
        std::vector<std::string> args;
        std::string says;
        fs::path sources = source_dir();
    };
    const Case cases[] = {
        {"no update key", keyless, {}, "has no update public key"},
        {"no update key, signed",
         keyless,
         {"--key", release_key().string()},
         "has no update public key"},
        {"another signing key",
         build_dir(),
         {"--key", other.string()},
         "is not the secret key of the build's SORREL_UPDATE_PUBKEY"},
        {"built before the version was raised",
         build_dir(),
         {"--key", release_key().string()},
         "but CMakeLists.txt says 99.0.0",
         raised},
    };
    for (const auto& c : cases) {
        const fs::path out = dir / "out" / c.name;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", out.string()});
        auto made = run_process(c.sources / "scripts/release", args, "", std::chrono::seconds(300),
                                {"SORREL_BUILD_FROM=" + c.build.string()});
        EXPECT_NE(made.exit_status, 0) << c.name;
        EXPECT_NE(made.err.find(c.says), std::string::npos) << c.name << ": " << made.err;
        EXPECT_TRUE(made.lines.empty()) << c.name;
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << c.name;
    }
}

TEST(ReleaseConfigure, StopsWhenTheTextRecognitionRuntimeIsMissing) {
    // The sources as a checkout has them before scripts/setup ran: every
    // artefact of such a build would fail to recognise text.
    TempDir dir;
    const fs::path sources = dir / "sources";
    fs::create_directories(sources);
    for (const auto& entry : fs::directory_iterator(source_dir())) {
        const std::string name = entry.path().filename().string();
        if (name == "node_modules" || name == ".git" || name.starts_with("build")) continue;
        fs::copy(entry.path(), sources / name, fs::copy_options::recursive);
    }
    auto configured = run_process("/usr/bin/cmake", {"-S", sources.string(), "--preset", "release"},
                                  "", std::chrono::seconds(300));
    EXPECT_NE(configured.exit_status, 0);
    // CMake wraps the message's lines where it likes.
    const std::string said = std::regex_replace(configured.err, std::regex(R"(\s+)"), " ");
    EXPECT_NE(said.find("ONNX Runtime is missing"), std::string::npos) << configured.err;
    EXPECT_NE(said.find("run scripts/setup"), std::string::npos) << configured.err;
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
