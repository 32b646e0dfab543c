/*
 * Checks the path of an update: reading the release manifest, comparing versions, unpacking the
 * package and swapping it in for the installed folder. Packages are built in memory by tar_gz from
 * lists of Entry, mostly variations of kGoodTree, and handed over as byte spans. The Install tests
 * run on a real folder and compare snapshots of its parent, so that a refused package must leave
 * no trace beside the folder either. The last tests cover the store commands, which refuse in this
 * build, and the HTTPS rule for the update address.
 */
#include "updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "config/context.hpp"
#include "ipc/dispatcher.hpp"
#include "support/installation.hpp"
#include "support/temp_dir.hpp"
#include "updater/manifest.hpp"
#include "updater/package.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::tree_snapshot;

TEST(Manifest, ReadsPlatformEntryOrTopLevel) {
    // The package is picked by platform key, not by position: the darwin entry comes first and is
    // passed over. The leading "v" is dropped from the version.
    auto r =
        updater::parse_manifest(R"({"version":"v1.5.0","notes":"새 기능","pub_date":"2024-05-01",
        "platforms":{"darwin-x86_64":{"url":"https://x/mac","signature":"m"},
                     "linux-x86_64":{"url":"https://x/linux.tar.gz","signature":"s"}}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->version, "1.5.0");
    EXPECT_EQ(r->notes, "새 기능");
    EXPECT_EQ(r->url, "https://x/linux.tar.gz");
    EXPECT_EQ(r->signature, "s");

    auto top =
        updater::parse_manifest(R"({"name":"1.6.0-beta.1","url":"https://x/p","signature":"t"})");
    ASSERT_TRUE(top) << top.error().message;
    EXPECT_EQ(top->version, "1.6.0-beta.1");
    EXPECT_EQ(top->notes, std::nullopt);
    EXPECT_EQ(top->url, "https://x/p");
}

TEST(Manifest, BadManifestsAnswerClearTexts) {
    struct Case {
        std::string_view manifest, text_starts;
    };
    // A platform entry that lacks its signature gets the same answer as no entry at all, as the
    // last case shows.
    const Case cases[] = {
        {"<html>", "the release manifest is not valid JSON"},
        {"[1]", "the release manifest is not a JSON object"},
        {R"({"url":"u","signature":"s"})", "the release manifest names no version"},
        {R"({"version":"one","url":"u","signature":"s"})", "the release manifest's version is not"},
        {R"({"version":"1.5.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         "the release manifest has no package for the platform linux-x86_64"},
        {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the release manifest has no package for the platform linux-x86_64"},
    };
    for (const auto& c : cases) {
        auto r = updater::parse_manifest(c.manifest);
        ASSERT_FALSE(r) << c.manifest;
        // Compares just the beginning, so a message may go on with details.
        EXPECT_TRUE(r.error().message.starts_with(c.text_starts)) << r.error().message;
    }
}

TEST(Versions, OnlyANewerReleaseIsOffered) {
    struct Case {
        std::string_view offered, current;
        bool newer;
    };
    // Number parts compare as numbers, so 1.10.0 beats 1.9.0 and rc.2 is older than rc.10. A
    // pre-release ranks below its own release but above earlier ones, a word part ranks above a
    // number, and an extra part ranks above none. Build metadata after "+" makes no difference,
    // and a version that can't be read is not newer.
    const Case cases[] = {
        {"1.4.1", "1.4.0", true},
        {"1.4.0", "1.4.0", false},
        {"1.3.9", "1.4.0", false},
        {"v2.0.0", "1.4.0", true},
        {"1.10.0", "1.9.0", true},
        {"1.5.0-rc.1", "1.4.0", true},
        {"1.4.0-rc.1", "1.4.0", false},
        {"1.4.0", "1.4.0-rc.1", true},
        {"1.4.0-rc.2", "1.4.0-rc.10", false},
        {"1.4.0-rc.a", "1.4.0-rc.1", true},
        {"1.4.0-rc.1.1", "1.4.0-rc.1", true},
        {"1.4.0+build.2", "1.4.0", false},
        {"garbage", "1.4.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::is_newer(c.offered, c.current), c.newer)
            << c.offered << " vs " << c.current;
}

namespace {

// One entry of a crafted archive.
struct Entry {
    std::string name;
    // Regular file by default. A hard link entry keeps this type and is marked by its hardlink
    // field alone.
    unsigned type = AE_IFREG;
    unsigned mode = 0644;
    std::string data;
    // Target text, written to the archive as given. An empty string means the entry is no symlink;
    // hardlink works the same way.
    std::string symlink;
    std::string hardlink;
};

// A .tar.gz with exactly these entries, names as given (tar tools would clean them).
std::string tar_gz(const std::vector<Entry>& entries) {
    // The whole compressed archive has to fit into this 1 MiB, because writing to memory does not
    // grow the buffer.
    std::vector<char> buffer(1 << 20);
    // Updated by libarchive as output reaches the buffer, so it has to stay alive until the
    // archive is closed.
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        // The size goes into the tar header, so it has to be set before archive_write_header.
        // Links and folders have no data and get 0.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        archive_write_header(a, entry);
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the gzip filter. Reading used before this
    // would cut the archive short.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// A view without ownership: the string has to outlive the span. In calls such as
// bytes(tar_gz(...)) the temporary lives until the end of the full expression, which covers the
// call that reads it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The order matters: "./bin/same" is a hard link, so it follows the program it points to. "share"
// has no entry of its own, so unpacking has to create that folder for the files in it.
const std::vector<Entry> kGoodTree = {
    {.name = "./", .type = AE_IFDIR, .mode = 0755},
    {.name = "./.sorrel-install", .data = ""},
    {.name = "./bin/", .type = AE_IFDIR, .mode = 0755},
    {.name = "./bin/sorrel", .mode = 0755, .data = "#!/bin/sh\necho 1.5.0\n"},
    {.name = "./share/readme", .data = "new"},
    {.name = "./share/latest", .type = AE_IFLNK, .mode = 0777, .symlink = "readme"},
    {.name = "./bin/same", .hardlink = "./bin/sorrel"},
};

}  // namespace

TEST(Package, UnsafeEntriesRefuseTheWholePackage) {
    struct Case {
        const char* label;
        Entry entry;
        std::string_view why;
    };
    const Case cases[] = {
        {"dot-dot", {.name = "../escaped", .data = "x"}, "its path leaves the install folder"},
        {"inner dot-dot",
         {.name = "bin/../../escaped", .data = "x"},
         "its path leaves the install folder"},
        {"absolute", {.name = "/tmp/escaped", .data = "x"}, "its path leaves the install folder"},
        {"symlink absolute",
         {.name = "bin/out", .type = AE_IFLNK, .mode = 0777, .symlink = "/etc"},
         "its link leads out of the install folder"},
        {"symlink climbing",
         {.name = "bin/out", .type = AE_IFLNK, .mode = 0777, .symlink = "../../x"},
         "its link leads out of the install folder"},
        {"hardlink out",
         {.name = "bin/h", .hardlink = "../outside"},
         "its link leads out of the install folder"},
        {"hardlink absolute",
         {.name = "bin/h", .hardlink = "/etc/passwd"},
         "its link leads out of the install folder"},
        {"setuid",
         {.name = "bin/su", .mode = 04755, .data = "x"},
         "it carries a setuid or setgid bit"},
        {"setgid",
         {.name = "bin/sg", .mode = 02755, .data = "x"},
         "it carries a setuid or setgid bit"},
        {"fifo", {.name = "bin/pipe", .type = AE_IFIFO}, "it is not a file, folder or link"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The target lies one level below the temporary folder, so "../escaped" would land at dir
        // / "escaped", where the checks below can see it. "bin/../../escaped" resolves to the same
        // place.
        fs::create_directories(dir / "dest");
        auto entries = kGoodTree;
        // Placed after the root folder and the marker but before the rest, so the refusal has to
        // come in the middle of an otherwise good package.
        entries.insert(entries.begin() + 2, c.entry);
        auto result = updater::extract_package(bytes(tar_gz(entries)), dir / "dest");
        ASSERT_FALSE(result) << c.label;
        // The name is quoted exactly as it stands in the archive, not in a normalised form.
        EXPECT_EQ(result.error().message, "the update package holds an unsafe entry \"" +
                                              c.entry.name + "\": " + std::string(c.why))
            << c.label;
        EXPECT_FALSE(fs::exists(dir / "escaped")) << c.label;
        EXPECT_FALSE(fs::exists(dir / "outside")) << c.label;
    }
}

TEST(Package, LinksInsideTheFolderAreKept) {
    TempDir dir;
    fs::create_directories(dir / "dest");
    ASSERT_TRUE(updater::extract_package(bytes(tar_gz(kGoodTree)), dir / "dest"));
    // The link text stays relative, so the link still works after the folder is moved into place.
    EXPECT_EQ(fs::read_symlink(dir / "dest/share/latest"), "readme");
    EXPECT_EQ(testing_support::read_file(dir / "dest/bin/same"), "#!/bin/sh\necho 1.5.0\n");
    EXPECT_NE(fs::status(dir / "dest/bin/sorrel").permissions() & fs::perms::owner_exec,
              fs::perms::none);
}

TEST(Package, NotAnArchive) {
    TempDir dir;
    auto result = updater::extract_package(bytes("definitely not gzip"), dir.path());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("the update package is not a .tar.gz archive"))
        << result.error().message;
}

class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir / "sorrel";
        testing_support::write_installation(root, "bin/sorrel", "old program");
        // A file that no package holds. Its disappearance tells a swap of the whole folder from
        // unpacking over the old one.
        testing_support::write_file(root / "old-only", "x");
    }
    // Names the folder directly, without the checks of locate_installation, so that a test can
    // reach install_package alone.
    updater::Installation installation() const { return {root, "bin/sorrel"}; }
    TempDir dir;
    fs::path root;
};

TEST_F(Install, SwapsTheWholeFolderAndLeavesNothingBeside) {
    auto located = updater::locate_installation(root / "bin/sorrel");
    ASSERT_TRUE(located) << located.error().message;
    EXPECT_EQ(located->root, root);
    // The program path is kept relative to the root, which lets the same path be looked up in an
    // unpacked package.
    EXPECT_EQ(located->executable, "bin/sorrel");

    ASSERT_TRUE(updater::install_package(bytes(tar_gz(kGoodTree)), *located));
    EXPECT_EQ(testing_support::read_file(root / "bin/sorrel"), "#!/bin/sh\necho 1.5.0\n");
    EXPECT_FALSE(fs::exists(root / "old-only"));
    // No staging or old copy is left beside the install folder.
    EXPECT_EQ(testing_support::names_in(dir.path()), std::set<std::string>{"sorrel"});
}

TEST_F(Install, ABadPackageLeavesTheInstalledProgramUntouched) {
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        std::string_view text_starts;
    };
    // Hard links are dropped as well. "./bin/same" points to the program, so a package without
    // "./bin/sorrel" would otherwise fail on the dangling link and not on the missing program.
    auto without = [](std::string_view name) {
        std::vector<Entry> out;
        for (const auto& e : kGoodTree)
            if (e.name != name && e.hardlink.empty()) out.push_back(e);
        return out;
    };
    // Appends at the end, so the bad entry turns up after the complete good tree has been read.
    auto with = [](Entry extra) {
        auto out = kGoodTree;
        out.push_back(std::move(extra));
        return out;
    };
    const Case cases[] = {
        {"no marker", without("./.sorrel-install"),
         "the update package is not a complete installation: it has no .sorrel-install"},
        {"no program", without("./bin/sorrel"),
         "the update package is not a complete installation: it has no program bin/sorrel"},
        {"dot-dot", with({.name = "../../evil", .data = "x"}),
         "the update package holds an unsafe entry"},
        {"link out", with({.name = "lib", .type = AE_IFLNK, .mode = 0777, .symlink = "/usr/lib"}),
         "the update package holds an unsafe entry"},
        // Each link's text stays inside; "y" leads out only through "x".
        {"link out through a link",
         [&] {
             auto out = with({.name = "./x", .type = AE_IFLNK, .mode = 0777, .symlink = "."});
             // Read as text, "x/.." cancels out to the install folder. Followed on disk, "x" is
             // the install folder itself, so ".." is the folder above it.
             out.push_back({.name = "./y", .type = AE_IFLNK, .mode = 0777, .symlink = "x/.."});
             return out;
         }(),
         "the update package holds an unsafe entry \"./y\": its link leads out"},
    };
    // Covers the parent folder, so staging copies count as changes too. It is taken once for all
    // cases, and so also catches leftovers of an earlier case.
    auto before = tree_snapshot(dir.path());
    for (const auto& c : cases) {
        auto result = updater::install_package(bytes(tar_gz(c.entries)), installation());
        ASSERT_FALSE(result) << c.label;
        EXPECT_TRUE(result.error().message.starts_with(c.text_starts))
            << c.label << ": " << result.error().message;
        EXPECT_EQ(tree_snapshot(dir.path()), before) << c.label;
    }
}

TEST_F(Install, CopiesLeftByAnInstallCutShortAreCleared) {
    // What a kill while unpacking, or an old version that could not be
    // removed, leaves beside the folder; and names that only look alike.
    for (const char* left : {".sorrel.update-0123456789ab", ".sorrel.old-abcdef012345"})
        testing_support::write_installation(dir / left, "bin/sorrel", "stale copy");
    // These differ from the cleared names in one point each: a suffix that is not a run of hex
    // digits, another folder's name, or no pattern at all.
    for (const char* kept : {".sorrel.update-mine", ".other.update-0123456789ab", "notes"})
        testing_support::write_file(dir / kept, "keep");

    ASSERT_TRUE(updater::install_package(bytes(tar_gz(kGoodTree)), installation()));
    EXPECT_EQ(testing_support::names_in(dir.path()),
              (std::set<std::string>{"sorrel", ".sorrel.update-mine", ".other.update-0123456789ab",
                                     "notes"}));
}

TEST_F(Install, ProgramNotInstalledPerUserIsNotReplaced) {
    fs::remove(root / ".sorrel-install");
    auto located = updater::locate_installation(root / "bin/sorrel");
    ASSERT_FALSE(located);
    EXPECT_TRUE(
        located.error().message.starts_with("this copy of the program was not installed per user"));
    // With the marker back, the refusal below can't come from its absence, so it has to come from
    // the program path.
    testing_support::write_file(root / ".sorrel-install", "");
    EXPECT_FALSE(updater::locate_installation(root / "libexec/sorrel"));
}

TEST_F(Install, AFolderThatCannotBeWrittenSaysSo) {
    // Root may write anywhere, so the install runs as an ordinary user in a child.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    // Taken after the permissions are set to 0755, which is also the mode restored before the
    // comparison at the end.
    auto before = tree_snapshot(dir.path());
    // Built before the fork, so the child does nothing but install and report.
    std::string package = tar_gz(kGoodTree);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Dropping root can't be undone in a process, so a child does it and the test itself keeps its
    // rights.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fds[0]);
        if (geteuid() == 0) {
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group. Status 3 makes the exit check in the parent fail.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        } else {
            // Without root the child owns the folder, so the write permission has to be taken from
            // the owner as well.
            chmod(dir.path().c_str(), 0555);
        }
        auto result = updater::install_package(bytes(package), installation());
        // Message and error code travel as one text, split by "|". The 13 expected below is EACCES
        // on Linux.
        std::string text = result
                               ? "installed"
                               : result.error().message + "|" + std::to_string(result.error().code);
        (void)!write(pipe_fds[1], text.data(), text.size());
        // Leaves without running destructors or the rest of the test run, both of which belong to
        // the parent.
        _exit(0);
    }
    // While the parent holds a write end of its own, read would not report end of file and the
    // loop below would hang.
    close(pipe_fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(pipe_fds[0]);
    int status = 0;
    // Comes after the pipe is drained, so the child can't be stuck writing while the parent waits
    // for it.
    waitpid(pid, &status, 0);
    // Undoes the 0555 a child without root may have set, before the tree is compared with the
    // snapshot.
    chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "the update cannot be installed because the folder " + dir.path().string() +
                        " is not writable (Permission denied)|13");
    EXPECT_EQ(tree_snapshot(dir.path()), before);
}

TEST(StoreEdition, NeverUpdatesWhateverArrives) {
    updater::Updater updater({}, {});
    ipc::Registry registry;
    updater::register_commands(registry, updater);
    auto call = [&](const std::string& name, core::Json args) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(args);
        // Calls the command body directly. The name has to be registered, as the result of find is
        // dereferenced at once.
        return registry.find(name)->body(request);
    };
    const std::string only = "Microsoft Store 판에서만 업데이트할 수 있습니다";
    // Arguments without "progress", with a wrong type for it, and not even an object: the answer
    // is the same, so it does not depend on them.
    for (core::Json args :
         {core::Json::object(), core::Json{{"progress", 5}}, core::Json::array()}) {
        EXPECT_EQ(call("install_store_update", args).json, only) << args;
        EXPECT_EQ(call("download_store_update", args).json, only) << args;
    }
    auto store = call("microsoft_store_update", core::Json::object());
    // Asking whether this is the store edition is a valid question here and is answered with
    // false, unlike the two commands above.
    EXPECT_FALSE(store.is_error());
    EXPECT_EQ(store.json, false);
}

TEST(UpdateAddress, ABuildWithAPlainHttpHostStartsAndTheCheckRefusesIt) {
    for (const char* host : {"http://updates.example", "updates.example", ""}) {
        // An unsuitable host must not keep the program from starting, so building the context
        // succeeds and the refusal waits for check_update.
        auto context = run::inner({host, "", "", ""});
        ASSERT_TRUE(context) << host << ": " << context.error().message;
        updater::Updater updater(updater::settings_for(*context), {});
        auto checked = updater.check_update({});
        ASSERT_FALSE(checked) << host;
        // The path is appended to the host as given, so the empty host yields just
        // "/brindleword/latest.json" in the message.
        EXPECT_EQ(checked.error().message, std::string("the update address must use HTTPS: ") +
                                               host + "/brindleword/latest.json");
    }
}
