// The skills store on a real folder tree: the name and path rules, the walk
// and its limits, the readers, the writer's checks and swap, the recovery of
// interrupted replacements, adoption, bundles and import naming.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "skills/bundles.hpp"
#include "skills/import.hpp"
#include "skills/store.hpp"
#include "skills/write.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::tree_snapshot;
using testing_support::write_file;

namespace {

// Fixtures are sized from the real limit, so they stay on the boundary if it moves. The totals
// below also count on eight such files making exactly the 2 MiB limit of a whole skill: 8 x 262144
// = 2097152.
constexpr std::uint64_t kFile = skills::kMaxFileBytes;

// A file of `size` bytes (sparse, so large fixtures cost nothing), its
// folders created.
void sized(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    // resize_file works only on an existing file, so an empty one is written first.
    write_file(path, "");
    fs::resize_file(path, size);
}

void text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
}

// A skill folder holding SKILL.md and `others` (path -> content).
fs::path make_skill(const fs::path& skills, const std::string& name,
                    const std::map<std::string, std::string>& others = {},
                    const std::string& skill_md = "# skill\n") {
    // The name is not checked against the skill rules, which lets tests plant folders such as
    // "My-Skill" or ".pdf.replacing" that the store has to pass over or settle.
    fs::path folder = skills / name;
    text(folder / "SKILL.md", skill_md);
    for (const auto& [path, content] : others) text(folder / path, content);
    return folder;
}

// Neither checks the paths nor adds SKILL.md, so a set that breaks the rules reaches the writer
// unchanged.
skills::FileSet set_of(const std::map<std::string, std::string>& texts) {
    skills::FileSet out;
    for (const auto& [path, content] : texts) {
        auto bytes = core::as_bytes(content);
        out.emplace(path, core::Bytes(bytes.begin(), bytes.end()));
    }
    return out;
}

skills::FileSet sized_set(std::size_t files, std::uint64_t each) {
    skills::FileSet out{{"SKILL.md", core::Bytes(each, 'a')}};
    for (std::size_t i = 1; i < files; ++i)
        out.emplace("f" + std::to_string(100 + i) + ".md", core::Bytes(each, 'a'));
    return out;
}

// Keeps the order of the walk, so a comparison checks the sorting as well as the contents.
std::vector<std::string> paths_of(const std::vector<skills::WalkEntry>& walked) {
    std::vector<std::string> out;
    for (const auto& entry : walked) out.push_back(entry.path);
    return out;
}

// A success becomes "<ok>", so a test that expects an error shows a readable mismatch instead of
// asking a successful result for its error.
std::string error_of(const core::Result<void>& result) {
    return result ? std::string("<ok>") : result.error().message;
}

}  // namespace

// Goes through JSON text rather than comparing objects in memory, so a key that the writer and the
// reader spell differently shows up here. The Korean content checks that non-ASCII text survives
// the trip.
TEST(SkillsRules, EveryBundleFieldWrittenIsReadBack) {
    const skills::SkillBundle bundle{"writer", {{"SKILL.md", "# 글"}, {"refs/a.md", "a"}}};
    const std::string text = core::dump_json(skills::to_json(bundle));
    auto read = core::json_reader::parse_as(text, skills::read_bundle);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->name, bundle.name);
    EXPECT_EQ(read->files, bundle.files);
}

TEST(SkillsRules, NamesFollowOneRule) {
    const std::string max(64, 'a');
    // A name is 1 to 64 bytes of lowercase ASCII letters, digits and single inner hyphens. `max`
    // sits on the upper bound, and max + "a" in the next list is the 65th byte.
    for (const std::string& good : {std::string("pdf-tools"), std::string("a1"), max})
        EXPECT_TRUE(skills::valid_name(good)) << good;
    for (const std::string& bad : {std::string(""), std::string("PDF"), std::string("-x"),
                                   std::string("x-"), std::string("a--b"), std::string("한글"),
                                   std::string(".pdf"), std::string("a_b"), max + "a"})
        EXPECT_FALSE(skills::valid_name(bad)) << bad;
}

TEST(SkillsRules, RelativePathsStayInsideTheSkill) {
    // An accepted path comes back exactly as given: "a//b.md" keeps both slashes and "a/b/" its
    // last one. Code that compares such paths can't take them as normalised.
    for (const char* good : {"a.md", "a/b.md", "a//b.md", "a/./b.md", "a/b/"})
        EXPECT_EQ(skills::safe_relative(good), std::optional<std::string>(good)) << good;
    // ".." is refused even where it would stay inside, as in "a/../b". A "." component passes in
    // the middle ("a/./b.md") but not at the front ("./a").
    for (std::string bad :
         {"", "/etc/passwd", "./a", "../x", "a/../b", ".env", "a/.git/x", "a\\b", ".", "a/.."})
        EXPECT_EQ(skills::safe_relative(bad), std::nullopt) << bad;
    // The length has to be given: built from the literal alone, the string would end at the NUL
    // and be the valid path "a".
    EXPECT_EQ(skills::safe_relative(std::string("a\0b", 3)), std::nullopt);
}

TEST(SkillsWalk, LimitsHoldAtTheirBoundaryAndFailOnePast) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> fill;
        std::string error;  // empty: accepted
    };
    // The depth cases count folders, not files: a/b/c/x passes because its folder is at depth 3,
    // while a/b/c/d fails though it holds nothing. No case has a SKILL.md, so collect does not ask
    // for one.
    const std::vector<Case> cases{
        {"64 files",
         [](const fs::path& f) {
             for (int i = 0; i < 64; ++i) sized(f / ("f" + std::to_string(i)), 1);
         },
         ""},
        {"65 files",
         [](const fs::path& f) {
             for (int i = 0; i < 65; ++i) sized(f / ("f" + std::to_string(i)), 1);
         },
         "파일이 너무 많습니다(64개 이하)"},
        {"a file at the limit", [](const fs::path& f) { sized(f / "big", kFile); }, ""},
        {"a file one byte over", [](const fs::path& f) { sized(f / "big", kFile + 1); },
         "파일이 너무 큽니다(256KB 이하): big"},
        {"2 MiB in all",
         [](const fs::path& f) {
             // Each file is at its own limit and there are only eight, so the total is the one
             // rule on its boundary here.
             for (int i = 0; i < 8; ++i) sized(f / ("f" + std::to_string(i)), kFile);
         },
         ""},
        {"one byte more in all",
         [](const fs::path& f) {
             for (int i = 0; i < 8; ++i) sized(f / ("f" + std::to_string(i)), kFile);
             // The ninth file is a single byte, so neither the file count nor the file size can be
             // what fails.
             sized(f / "z", 1);
         },
         "스킬이 너무 큽니다(2MB 이하)"},
        {"a folder at depth 3", [](const fs::path& f) { sized(f / "a/b/c/x", 1); }, ""},
        {"an empty folder at depth 4",
         [](const fs::path& f) { fs::create_directories(f / "a/b/c/d"); },
         "폴더가 너무 깊습니다: a/b/c/d"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.fill(dir.path());
        auto walked = skills::collect(dir.path());
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // successful walk.
        if (c.error.empty())
            EXPECT_TRUE(walked) << c.what << ": " << walked.error().message;
        else
            EXPECT_EQ(walked ? std::string("<ok>") : walked.error().message, c.error) << c.what;
    }
}

TEST(SkillsWalk, SeesOnlyVisibleRegularFilesInByteOrder) {
    TempDir dir;
    const fs::path f = dir / "skill";
    text(f / "SKILL.md", "s");
    text(f / "a.md", "aa");
    text(f / "B.md", "b");
    text(f / ".env", "secret");
    text(f / ".git/config", "x");
    text(f / "docs/.hidden/x", "x");
    text(f / "scripts/run.sh", "echo");
    // Only the top-level "scripts" is left out. This one lies a level deeper and has to appear in
    // the result.
    text(f / "docs/scripts/run.md", "walked");
    text(dir / "outside.md", "outside");
    fs::create_symlink(dir / "outside.md", f / "link.md");
    // Points back at the folder that holds the skill. A walk that followed it would go round in
    // circles and would also pick up outside.md.
    fs::create_directory_symlink(dir.path(), f / "loop");
    ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);

    auto walked = skills::collect(f);
    ASSERT_TRUE(walked) << walked.error().message;
    // Byte order puts capitals before small letters: 'B' is 66, 'S' 83 and 'a' 97.
    EXPECT_EQ(paths_of(*walked),
              (std::vector<std::string>{"B.md", "SKILL.md", "a.md", "docs/scripts/run.md"}));
    // Index 2 is a.md, whose content "aa" is 2 bytes long.
    EXPECT_EQ((*walked)[2].size, 2u);

    // A top-level file named "scripts" is left out too.
    TempDir other;
    text(other / "scripts", "x");
    text(other / "SKILL.md", "x");
    EXPECT_EQ(paths_of(*skills::collect(other.path())), (std::vector<std::string>{"SKILL.md"}));
}

// Apart from a1 and a-b, each entry breaks one condition: a name outside the rule, a file over the
// limit, no SKILL.md, a SKILL.md that is not UTF-8, a plain file, or a link to a real skill. None
// of them turns the listing into an error; the entry is just absent.
TEST(SkillsReaders, ListLeavesOutWhatIsNotAReadableSkill) {
    TempDir dir;
    const fs::path s = dir / "skills";
    make_skill(s, "a1", {{"B.md", "b"}, {"a.md", "a"}});
    make_skill(s, "a-b");
    make_skill(s, "My-Skill");
    make_skill(s, ".pdf.replacing");
    make_skill(s, "too-big", {{"x", std::string(kFile + 1, 'x')}});
    text(s / "no-main/readme.md", "x");
    make_skill(s, "not-utf8", {}, "\xff\xfe");
    text(s / "plain-file", "x");
    make_skill(dir / "elsewhere", "linked");
    fs::create_directory_symlink(dir / "elsewhere" / "linked", s / "linked");

    auto found = skills::list(s);
    std::vector<std::string> names;
    for (const auto& skill : found) names.push_back(skill.name);
    // "a-b" comes before "a1" because '-' is byte 45 and '1' is byte 49.
    EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a1"}));
    // `files` leaves out SKILL.md, whose text is in skillMd, but `bytes` counts it: 8 for "#
    // skill\n" plus 1 for each of the two others makes 10.
    EXPECT_EQ(
        skills::to_json(found[1]),
        (core::Json{
            {"name", "a1"}, {"skillMd", "# skill\n"}, {"files", {"B.md", "a.md"}}, {"bytes", 10}}));
    EXPECT_TRUE(skills::list(dir / "missing").empty());
}

// The answer has three forms: an error for a bad name or a failed walk, a success without a value
// when there is no such skill, and a success holding the files. Callers have to test both layers
// before reading the set.
TEST(SkillsReaders, FilesAnswersNothingForNoSkillAndTheWalksFailure) {
    TempDir dir;
    const fs::path s = dir / "skills";
    // The explicit length keeps the leading NUL, which would otherwise end the string at once.
    // Unlike bundles, files hands out content that is not text.
    make_skill(s, "pdf", {{"bin", std::string("\x00\xff", 2)}});
    make_skill(s, "too-big", {{"x", std::string(kFile + 1, 'x')}});
    make_skill(dir / "elsewhere", "linked");
    fs::create_directory_symlink(dir / "elsewhere" / "linked", s / "linked");

    auto pdf = skills::files(s, "pdf");
    // The first test is for the result and the second for the optional inside it, which makes
    // **pdf below valid.
    ASSERT_TRUE(pdf && *pdf);
    // "# skill\n" is 8 bytes, the default SKILL.md that make_skill writes.
    core::Bytes main(8);
    std::string_view("# skill\n").copy(reinterpret_cast<char*>(main.data()), 8);
    EXPECT_EQ(skills::to_json(**pdf), (core::Json{{"SKILL.md", main}, {"bin", {0, 255}}}));
    // A link to a real skill gets the same answer as a missing name, not an error.
    for (const char* none : {"missing", "linked"}) {
        auto found = skills::files(s, none);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_FALSE(found->has_value()) << none;
    }
    EXPECT_EQ(skills::files(s, "too-big").error().message, "파일이 너무 큽니다(256KB 이하): x");
    EXPECT_EQ(skills::files(s, "Bad").error().message, "스킬 이름이 규칙에 맞지 않습니다: Bad");
}

TEST(SkillsReaders, ReadFileStaysInsideTheSkillAndNeverWaitsOnAFifo) {
    TempDir dir;
    const fs::path s = dir / "skills";
    const fs::path pdf =
        make_skill(s, "pdf", {{"scripts/run.sh", "echo hi\n"}, {"docs/a.md", "A"}});
    text(dir / "secret.txt", "secret");
    fs::create_symlink(dir / "secret.txt", pdf / "out.md");
    // The relative target is resolved from the link's own folder, so in.md leads to a file inside
    // the skill and is read. out.md leads outside and is refused. The walk, by contrast, leaves
    // out both kinds of link.
    fs::create_symlink("docs/a.md", pdf / "in.md");
    // A plain blocking open of a FIFO for reading waits until someone opens it for writing. Nobody
    // does here, so a reader that opened it that way would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((pdf / "pipe").c_str(), 0600), 0);
    sized(pdf / "big", kFile + 1);
    text(pdf / "bin", "\xff");
    make_skill(dir / "elsewhere", "linked");
    fs::create_directory_symlink(dir / "elsewhere" / "linked", s / "linked");

    struct Case {
        std::string name, file, answer;
    };
    // scripts/run.sh is readable here although the walk leaves it out. A FIFO, a folder and bytes
    // that are not UTF-8 share one message. A missing file gives the system's error text, and a
    // linked skill folder counts as outside, even for its own SKILL.md.
    const std::vector<Case> cases{
        {"pdf", "scripts/run.sh", "echo hi\n"},
        {"pdf", "in.md", "A"},
        {"pdf", "docs//a.md", "A"},
        {"pdf", "out.md", "스킬 밖 경로는 읽지 않습니다: out.md"},
        {"pdf", "../x", "스킬 밖 경로는 읽지 않습니다: ../x"},
        {"pdf", "a\\b", "스킬 밖 경로는 읽지 않습니다: a\\b"},
        {"pdf", ".hidden", "스킬 밖 경로는 읽지 않습니다: .hidden"},
        {"pdf", "/etc/passwd", "스킬 밖 경로는 읽지 않습니다: /etc/passwd"},
        {"pdf", "pipe", "글 파일이 아닙니다: pipe"},
        {"pdf", "docs", "글 파일이 아닙니다: docs"},
        {"pdf", "bin", "글 파일이 아닙니다: bin"},
        {"pdf", "big", "파일이 너무 큽니다: big"},
        {"pdf", "missing.md", "No such file or directory (os error 2)"},
        {"linked", "SKILL.md", "스킬 밖 경로는 읽지 않습니다: SKILL.md"},
        {"PDF", "SKILL.md", "스킬 이름이 규칙에 맞지 않습니다: PDF"},
    };
    // Content and error message go through the same column, so each row states just what the
    // caller would see.
    for (const Case& c : cases) {
        auto read = skills::read_file(s, c.name, c.file);
        EXPECT_EQ(read ? *read : read.error().message, c.answer) << c.name << " " << c.file;
    }
    // Refused before the disk is touched: no skills folder is needed.
    EXPECT_EQ(skills::read_file(dir / "nowhere", "pdf", "../x").error().message,
              "스킬 밖 경로는 읽지 않습니다: ../x");
}

TEST(SkillsWrite, ChecksComeFirstAndRefuseWithoutTouchingTheDisk) {
    struct Case {
        const char* what;
        skills::FileSet files;
        std::string error;  // empty: written
    };
    // The map is taken by value, so adding SKILL.md leaves the caller's map alone. emplace would
    // also keep a SKILL.md that the case brought itself.
    auto with = [](std::map<std::string, std::string> extra) {
        extra.emplace("SKILL.md", "# s");
        return set_of(extra);
    };
    auto bytes = [](std::uint64_t n) { return core::Bytes(n, 'x'); };
    // "# s" and the big file together stay far below 2 MiB, so only the limit for one file can
    // refuse this set.
    skills::FileSet over_file = with({});
    over_file.emplace("big", bytes(kFile + 1));
    skills::FileSet at_file = with({});
    at_file.emplace("big", bytes(kFile));
    // The eight files already fill the total, and none is over its own limit. The extra byte can
    // break only the limit for the whole skill.
    skills::FileSet over_total = sized_set(8, kFile);
    over_total.emplace("z", bytes(1));
    // Breaks two rules at once: 64 + 1 = 65 files, one of them outside the skill. The expected
    // message is the one about the count, which fixes that check as coming before the path check.
    skills::FileSet bad_and_many = sized_set(64, 1);
    bad_and_many.emplace("../x", bytes(1));
    // A path may have four components, so three folders and a file. "scripts" is refused only as
    // the whole first component: docs/scripts/a.md and scriptsx/a.md are both written. SKILL.md
    // has to be at the top, and docs/SKILL.md does not stand in for it.
    const std::vector<Case> cases{
        {"64 files", sized_set(64, 1), ""},
        {"65 files, one of them outside", bad_and_many, "파일이 너무 많습니다(64개 이하)"},
        {"a file at the limit", at_file, ""},
        {"a file one byte over", over_file, "파일이 너무 큽니다: big"},
        {"2 MiB in all", sized_set(8, kFile), ""},
        {"one byte more in all", over_total, "스킬이 너무 큽니다"},
        {"four components", with({{"a/b/c/e.md", "x"}}), ""},
        {"five components", with({{"a/b/c/d/e.md", "x"}}), "쓰지 않는 경로입니다: a/b/c/d/e.md"},
        {"scripts folder", with({{"scripts/run.sh", "x"}}), "쓰지 않는 경로입니다: scripts/run.sh"},
        {"scripts file", with({{"scripts", "x"}}), "쓰지 않는 경로입니다: scripts"},
        {"deeper scripts", with({{"docs/scripts/a.md", "x"}, {"scriptsx/a.md", "x"}}), ""},
        {"parent", with({{"../x", "x"}}), "스킬 밖 경로는 쓰지 않습니다: ../x"},
        {"hidden", with({{".env", "x"}}), "스킬 밖 경로는 쓰지 않습니다: .env"},
        {"hidden folder", with({{"a/.git/x", "x"}}), "스킬 밖 경로는 쓰지 않습니다: a/.git/x"},
        {"absolute", with({{"/tmp/x", "x"}}), "스킬 밖 경로는 쓰지 않습니다: /tmp/x"},
        {"backslash", with({{"a\\b", "x"}}), "스킬 밖 경로는 쓰지 않습니다: a\\b"},
        {"no SKILL.md", set_of({{"docs/SKILL.md", "x"}}), "SKILL.md가 없습니다"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // None of the parent folders exist yet. A successful write has to create them all, and a
        // refused one must leave even "accounts" absent, which is what the last check looks at.
        const fs::path s = dir / "accounts" / "a1" / "skills";
        // The last argument asks for a new name only. With false, as here, a skill of that name
        // may be replaced.
        auto written = skills::write_files(s, "pdf", c.files, false);
        if (c.error.empty()) {
            ASSERT_TRUE(written) << c.what << ": " << written.error().message;
            for (const auto& [path, content] : c.files)
                EXPECT_EQ(fs::file_size(s / "pdf" / path), content.size()) << c.what << " " << path;
            // Finding "pdf" alone shows that a finished write leaves neither a staging folder nor
            // a backup behind.
            EXPECT_EQ(testing_support::names_in(s), std::set<std::string>{"pdf"}) << c.what;
        } else {
            EXPECT_EQ(error_of(written), c.error) << c.what;
            EXPECT_FALSE(fs::exists(dir / "accounts")) << c.what << " touched the disk";
        }
    }
    TempDir dir;
    EXPECT_EQ(error_of(skills::write_files(dir / "skills", "Bad", with({}), false)),
              "스킬 이름이 규칙에 맞지 않습니다: Bad");
}

TEST(SkillsWrite, ReplaceSwapsTheWholeSkillAndNewRefusesATakenName) {
    TempDir dir;
    const fs::path s = dir / "skills";
    ASSERT_TRUE(
        skills::write_files(s, "pdf", set_of({{"SKILL.md", "v1"}, {"old.md", "o"}}), false));
    // A leftover staging folder of an interrupted write goes with the next write.
    text(s / ".pdf.importing" / "stale.md", "stale");
    // The second set has no old.md, and the snapshot must not have it either: a write replaces the
    // skill as a whole and does not merge.
    ASSERT_TRUE(
        skills::write_files(s, "pdf", set_of({{"SKILL.md", "v2"}, {"a/new.md", "n"}}), false));
    EXPECT_EQ(
        tree_snapshot(s),
        (std::map<std::string, std::string>{
            {"pdf", "<dir>"}, {"pdf/SKILL.md", "v2"}, {"pdf/a", "<dir>"}, {"pdf/a/new.md", "n"}}));

    // import onto a folder, a file or a link of that name.
    text(s / "file", "x");
    // The link's target does not exist, so fs::exists would call this name free. It must count as
    // taken all the same.
    fs::create_symlink(dir / "nowhere", s / "link");
    for (const char* name : {"pdf", "file", "link"}) {
        // Comparing the tree before and after shows that the refusal left the old entry alone and
        // no staging folder next to it.
        auto before = tree_snapshot(s);
        EXPECT_EQ(error_of(skills::write_files(s, name, set_of({{"SKILL.md", "new"}}), true)),
                  skills::kNameTakenText)
            << name;
        EXPECT_EQ(tree_snapshot(s), before) << name;
    }
    // With the same flag a free name is written as usual.
    ASSERT_TRUE(skills::write_files(s, "fresh", set_of({{"SKILL.md", "new"}}), true));
    EXPECT_EQ(read_file(s / "fresh" / "SKILL.md"), "new");

    // A backup that the recovery has not settled stops a replacement.
    fs::create_directory(s / ".pdf.replacing");
    // The backup might be the only good copy, so the swap must not overwrite it. The refusal keeps
    // v2 in place and leaves no staging folder behind, as the two checks below require.
    EXPECT_EQ(error_of(skills::swap_in(s, "pdf", set_of({{"SKILL.md", "v3"}}), false)),
              skills::kRecoverFirstText);
    EXPECT_EQ(read_file(s / "pdf" / "SKILL.md"), "v2");
    EXPECT_FALSE(fs::exists(s / ".pdf.importing"));
}

TEST(SkillsWrite, RemoveTakesTheSkillAndNeverFollowsALink) {
    TempDir dir;
    const fs::path s = dir / "skills";
    make_skill(s, "pdf");
    make_skill(s, ".pdf.importing");
    make_skill(dir / "elsewhere", "kept");
    fs::create_directory_symlink(dir / "elsewhere" / "kept", s / "linked");
    EXPECT_TRUE(skills::remove(s, "pdf"));
    // Removing a name that is already gone succeeds too, so a repeated call does no harm.
    EXPECT_TRUE(skills::remove(s, "pdf"));
    // Only the link goes. The folder it points to and its SKILL.md stay, as checked at the end.
    EXPECT_TRUE(skills::remove(s, "linked"));
    // The staging folder of the same skill is not part of what remove takes.
    EXPECT_EQ(testing_support::names_in(s), std::set<std::string>{".pdf.importing"});
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kept" / "SKILL.md"));
}

// A backup is named ".<skill>.replacing". If the skill is there, the swap had finished and the old
// copy is dropped: "done" stays "new". If it is missing, the backup takes its place again: "gone"
// comes back as "previous". Staging folders, and backups whose inner name is empty or invalid,
// stay as they are.
TEST(SkillsRecovery, SettlesOnlyWellNamedBackups) {
    TempDir dir;
    const fs::path s = dir / "skills";
    make_skill(s, "done", {}, "new");
    make_skill(s, ".done.replacing", {}, "old");
    make_skill(s, ".gone.replacing", {}, "previous");
    make_skill(s, ".half.importing", {}, "partial");
    make_skill(s, ".Bad.replacing");
    make_skill(s, ".replacing");
    ASSERT_TRUE(skills::recover_replacement(s));
    EXPECT_EQ(
        testing_support::names_in(s),
        (std::set<std::string>{"done", "gone", ".half.importing", ".Bad.replacing", ".replacing"}));
    EXPECT_EQ(read_file(s / "done" / "SKILL.md"), "new");
    EXPECT_EQ(read_file(s / "gone" / "SKILL.md"), "previous");
    // A skills folder that does not exist yet leaves nothing to recover and counts as success.
    EXPECT_TRUE(skills::recover_replacement(dir / "no-skills-yet"));
}

TEST(SkillsAdopt, MovesTheLegacyFolderWholeOrOnlyFreeNames) {
    TempDir dir;
    const fs::path legacy = dir / "skills";
    const fs::path mine = dir / "accounts" / "a1" / "skills";
    make_skill(legacy, "pdf", {}, "legacy");
    // `mine` does not exist yet, so the legacy folder moves as a whole and is gone afterwards.
    ASSERT_TRUE(skills::adopt(legacy, mine));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(read_file(mine / "pdf" / "SKILL.md"), "legacy");

    // Now `mine` exists, so entries move one by one. docx is free and moves, and so does the
    // backup .x.replacing although it is no skill name. pdf is taken, so it stays in the legacy
    // folder and the copy in `mine` is not overwritten.
    make_skill(legacy, "pdf", {}, "second legacy");
    make_skill(legacy, "docx");
    make_skill(legacy, ".x.replacing");
    ASSERT_TRUE(skills::adopt(legacy, mine));
    EXPECT_EQ(testing_support::names_in(legacy), std::set<std::string>{"pdf"});
    EXPECT_EQ(testing_support::names_in(mine),
              (std::set<std::string>{"pdf", "docx", ".x.replacing"}));
    EXPECT_EQ(read_file(mine / "pdf" / "SKILL.md"), "legacy");

    fs::remove_all(legacy);
    // With no legacy folder left the call still succeeds, so it can be repeated freely.
    EXPECT_TRUE(skills::adopt(legacy, mine));
}

// A bundle holds only files that are valid UTF-8 and drops the others without an error. On the way
// back, a local file missing from the bundle therefore has two meanings: a text file was deleted
// elsewhere, while a binary one was never sent and has to be kept.
TEST(SkillsBundles, CarryTextOnlyAndKeepLocalPicturesOnTheWayBack) {
    TempDir dir;
    const fs::path s = dir / "skills";
    // Neither 0x89 at the start nor 0xff at the end is valid UTF-8 in its place, so the picture
    // can't pass as text.
    const std::string picture("\x89PNG\xff", 5);
    make_skill(s, "pdf", {{"img.png", picture}, {"notes.md", "n"}, {"logo.bin", "\xfe"}});
    make_skill(s, "b-skill");
    text(s / "no-main" / "x.md", "x");

    auto found = skills::bundles(s);
    ASSERT_TRUE(found) << found.error().message;
    // The folder without SKILL.md is skipped and does not fail the answer. "b-skill" sorts first,
    // so pdf is at index 1.
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(
        skills::to_json((*found)[1]),
        (core::Json{{"name", "pdf"}, {"files", {{"SKILL.md", "# skill\n"}, {"notes.md", "n"}}}}));

    // Back from the cloud: SKILL.md changed, notes.md gone, logo.bin now text.
    skills::SkillBundle back{"pdf", {{"SKILL.md", "v2"}, {"logo.bin", "text now"}}};
    // synced only works out the file set, and the disk changes with write_files below. img.png is
    // added from the local copy, notes.md is dropped, and for logo.bin the bundle's text wins over
    // the local bytes.
    auto merged = skills::synced(s, back);
    ASSERT_TRUE(merged) << merged.error().message;
    ASSERT_TRUE(skills::write_files(s, "pdf", *merged, false));
    EXPECT_EQ(tree_snapshot(s / "pdf"),
              (std::map<std::string, std::string>{
                  {"SKILL.md", "v2"}, {"img.png", picture}, {"logo.bin", "text now"}}));

    // A bundle for a skill not on this machine creates it.
    auto created = skills::synced(s, {"new-one", {{"SKILL.md", "hi"}}});
    ASSERT_TRUE(created);
    // With no local skill there is nothing to add, so the set is just the bundle's own file.
    EXPECT_EQ(created->size(), 1u);

    EXPECT_TRUE(skills::bundles(dir / "none")->empty());
}

TEST(SkillsBundles, ALinkedSkillMdFailsTheWholeAnswer) {
    TempDir dir;
    const fs::path s = dir / "skills";
    make_skill(s, "good");
    fs::create_directories(s / "linked-md");
    text(dir / "main.md", "x");
    fs::create_symlink(dir / "main.md", s / "linked-md" / "SKILL.md");
    EXPECT_EQ(skills::bundles(s).error().message,
              "스킬 폴더를 읽지 못했습니다(linked-md): 폴더에 SKILL.md가 없습니다");
    EXPECT_EQ(skills::list(s).size(), 1u);
}

TEST(SkillsBundles, DecodeTheObjectAndTheArrayForm) {
    namespace jr = core::json_reader;
    auto read = [](const char* json) {
        auto bundle = jr::parse_as(json, skills::read_bundle);
        return bundle ? core::dump_json(skills::to_json(*bundle)) : bundle.error().text();
    };
    // An unknown field is ignored. Writing puts name before files and sorts the paths by bytes, so
    // "SKILL.md" comes before "b" whatever the order of the input.
    EXPECT_EQ(read(R"({"files":{"b":"2","SKILL.md":"1"},"name":"x","extra":1})"),
              R"({"name":"x","files":{"SKILL.md":"1","b":"2"}})");
    // In the array form the position decides: the name first, then the files.
    EXPECT_EQ(read(R"(["x",{"SKILL.md":"1"}])"), R"({"name":"x","files":{"SKILL.md":"1"}})");
    // The object is 12 characters long, so the missing field is reported at its closing brace.
    EXPECT_EQ(read(R"({"name":"x"})"), "missing field `files` at line 1 column 12");
    // Column 18 is the closing quote of the second "name": the repeat is refused at the key,
    // before its value is read.
    EXPECT_EQ(read(R"({"name":"x","name":"y","files":{}})"),
              "duplicate field `name` at line 1 column 18");
    // Column 28 is the bracket that closes [1], so the position is the end of the wrong value, not
    // its start.
    EXPECT_EQ(read(R"({"name":"x","files":{"a":[1]}})"),
              "invalid type: sequence, expected a string at line 1 column 28");
}

TEST(SkillsImport, TargetAddsASuffixWithinSixtyFourBytes) {
    TempDir dir;
    const fs::path s = dir / "skills";
    // 64 bytes long. Room for "-2" means cutting it to 62 bytes, which keeps the "b": 61 + 1 + 2 =
    // 64.
    const std::string n64 = std::string(61, 'a') + "bcd";  // 62nd byte "b"
    // 63 bytes long, and "-2" would make it 65. The cut at 62 bytes ends in a hyphen, which has to
    // go as well, or the name would contain "--". That leaves 61 + 2 = 63 bytes.
    const std::string n63 = std::string(61, 'a') + "-b";   // 62nd byte "-"
    make_skill(s, "pdf-2");
    make_skill(s, n64);
    make_skill(s, n63);
    // Takes -2 to -9 after 62 letters. The next suffix, "-10", is a byte longer, so the base has
    // to be cut again for it, to 61 letters: 61 + 3 = 64.
    for (int n = 2; n < 10; ++n) make_skill(s, std::string(62, 'a') + "-" + std::to_string(n));
    struct Case {
        std::string wanted;
        std::vector<std::string> builtins;
        std::string name;
        std::optional<std::uint64_t> number;
    };
    // A name is taken if a skill folder or a built-in has it, and both are looked at for each
    // number: "pdf" is a built-in and "pdf-2" a folder, so the answer is pdf-3. The number is set
    // only when a suffix was added.
    const std::vector<Case> cases{
        {"docx", {}, "docx", std::nullopt},
        {"pptx", {"pptx"}, "pptx-2", 2},
        {"pdf", {"pdf"}, "pdf-3", 3},
        {"xlsx", {"xlsx", "xlsx-2"}, "xlsx-3", 3},
        {n64, {}, std::string(61, 'a') + "b-2", 2},
        {n63, {}, std::string(61, 'a') + "-2", 2},
        {std::string(64, 'a'), {std::string(64, 'a')}, std::string(61, 'a') + "-10", 10},
    };
    for (const Case& c : cases) {
        auto target = skills::import_target(s, c.wanted, c.builtins);
        ASSERT_TRUE(target) << c.wanted << ": " << target.error().message;
        EXPECT_EQ(target->name, c.name) << c.wanted;
        EXPECT_EQ(target->number, c.number) << c.wanted;
        EXPECT_TRUE(skills::valid_name(target->name)) << target->name;
    }
    // A missing number is written as null and not left out.
    EXPECT_EQ(skills::to_json(skills::ImportTarget{"pdf", std::nullopt}),
              (core::Json{{"name", "pdf"}, {"number", nullptr}}));
    // A name that breaks the rule is refused, not repaired into a valid one.
    EXPECT_EQ(skills::import_target(s, "a--b", {}).error().message,
              "스킬 이름이 규칙에 맞지 않습니다: a--b");
}

TEST(SkillsImport, SnapshotShowsWhatAnImportWouldBring) {
    TempDir dir;
    const fs::path f =
        make_skill(dir.path(), "picked", {{"docs/a.md", "a"}, {"docs/scripts/x", "x"}});
    text(f / ".hidden", "x");
    text(f / "scripts/run.sh", "x");
    // The target lies inside the skill, yet the link is left out: an import takes regular files
    // only.
    fs::create_symlink(dir / "picked" / "docs" / "a.md", f / "link.md");
    // The picked path may end in a slash, and the paths in the snapshot stay relative to the
    // folder.
    auto snapshot = skills::import_snapshot(f.string() + "/");
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : *snapshot) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "docs/a.md", "docs/scripts/x"}));

    // A backslash is an ordinary character in a POSIX file name, so the walk does find this file.
    // The path rule then refuses the whole snapshot, so the user doesn't get an import with a file
    // silently missing.
    text(f / "a\\b.md", "x");
    EXPECT_EQ(skills::import_snapshot(f).error().message, "스킬 밖 경로는 읽지 않습니다: a\\b.md");

    // On a volume that ignores case, opening "SKILL.md" would succeed here, so the name has to be
    // compared exactly. A SKILL.md in a subfolder does not count either.
    TempDir lower;
    text(lower / "skill.md", "x");
    text(lower / "sub" / "SKILL.md", "x");
    EXPECT_EQ(skills::import_snapshot(lower.path()).error().message, skills::kNoSkillMdText);
}

// A grant covers exactly the folder it was given for. The same path is refused before the grant,
// accepted after it even with a slash at the end, and a subfolder is still refused.
TEST(SkillsImport, OnlyTheFolderPickedInTheDialogItself) {
    TempDir dir;
    file_io::GrantedPaths grants;
    EXPECT_EQ(error_of(skills::picked_folder(grants, dir.path())), skills::kNotPickedText);
    grants.grant_folder(dir.path());
    EXPECT_TRUE(skills::picked_folder(grants, dir.path().string() + "/"));
    EXPECT_EQ(error_of(skills::picked_folder(grants, dir / "sub")), skills::kNotPickedText);
}
