// Grants and selections: which paths a pick or a drop lets the page use, with
// paths compared component by component and never canonicalised.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_io/grants.hpp"

using file_io::FileSelections;
using file_io::GrantedPaths;

namespace {

// One path exactly as typed and the answer expected for it. The raw text matters, since doubled
// slashes and dots are part of what is being tested.
struct Case {
    const char* path;
    bool granted;
};

// Asks one member check about each row. The check is `file` unless the caller passes another with
// the same signature, as the folder test does with `writable`. EXPECT_EQ goes on after a mismatch
// and prints the path, so one run shows every wrong row.
void expect_cases(const GrantedPaths& grants, const std::vector<Case>& cases,
                  bool (GrantedPaths::*check)(const std::filesystem::path&)
                      const = &GrantedPaths::file) {
    for (const auto& c : cases) EXPECT_EQ((grants.*check)(c.path), c.granted) << c.path;
}

}  // namespace

TEST(GrantedPaths, FileGrantFollowsPathEquality) {
    GrantedPaths grants;
    // The three grants differ in how they begin because the first component counts. Repeated
    // slashes and inner dots drop out, so "/d/./a.hwp" is granted, but a leading "./" is kept, so
    // "./c.hwp" does not cover "c.hwp". A ".." stays a component, which is why "/d/x/../a.hwp" is
    // refused.
    grants.grant_files({"/d/a.hwp", "rel/b.hwp", "./c.hwp"});
    expect_cases(grants, {
                             {"/d/a.hwp", true},
                             {"/d//a.hwp", true},
                             {"//d/a.hwp", true},
                             {"/d/./a.hwp", true},
                             {"/d/a.hwp/", true},
                             {"/D/a.hwp", false},
                             {"/d/A.hwp", false},
                             {"/d/x/../a.hwp", false},
                             {"d/a.hwp", false},
                             {"rel/./b.hwp", true},
                             {"./rel/b.hwp", false},
                             {"./c.hwp", true},
                             {".//c.hwp", true},
                             {"c.hwp", false},
                         });
}

TEST(GrantedPaths, FolderGrantCoversDirectChildrenOnly) {
    GrantedPaths grants;
    // The slash at the end of the grant must not matter. What counts is the parent of the asked
    // path: "/d/a.hwp" has "/d", while "/d/sub/a.hwp" and "/d/sub/../a.hwp" do not, even though
    // the last could lead back to a direct child.
    grants.grant_folder("/d/");
    expect_cases(grants, {
                             {"/d/a.hwp", true},
                             {"/d//a.hwp", true},
                             {"/d/sub/a.hwp", false},
                             {"/d", false},
                             {"/d/sub/../a.hwp", false},
                             {"/", false},
                         });
}

TEST(GrantedPaths, PicturePagesStripThreeOrMoreDigits) {
    GrantedPaths grants;
    // Two bases, so that one digit run can be split in several ways. Taking three digits off
    // "p1123" leaves "p1", which is no base; only taking four leaves "p". A check that tried a
    // single length would miss it.
    grants.grant_picture_pages("/d/pic.png");
    grants.grant_picture_pages("/d/p.png");
    expect_cases(grants, {
                             {"/d/pic001.png", true},
                             {"/d/pic0001.png", true},
                             {"/d/pic12345.png", true},
                             {"/d/p1123.png", true},  // n = 4 strips 1123
                             {"/d/pic01.png", false},
                             {"/d/pic001.PNG", false},  // its candidate /d/pic.PNG is no base
                             {"/d/pic001.jpg", false},
                             {"/d/pic001.tif", false},
                             {"/d/pic.png", false},  // the base alone grants no page
                             {"/e/pic001.png", false},
                         });
}

TEST(GrantedPaths, WritingThroughAFolderRefusesHiddenAndLauncherNames) {
    GrantedPaths grants;
    // The folder, the single files and the picture pages live in separate folders, so each row is
    // answered by one kind of grant only.
    grants.grant_folder("/d");
    grants.grant_files({"/e/.notes.hwp", "/e/tool.sh"});
    grants.grant_picture_pages("/f/pic.png");
    // Extensions are refused whatever their case, as run.sh and run.SH show, and a leading dot is
    // enough to refuse a name with a document extension.
    expect_cases(grants,
                 {
                     {"/d/a.hwp", true},
                     {"/d/.a.hwp", false},
                     {"/d/.bashrc", false},
                     {"/d/x.desktop", false},
                     {"/d/run.sh", false},
                     {"/d/run.SH", false},
                     {"/d/x.bash", false},
                     {"/d/x.zsh", false},
                     {"/d/x.py", false},
                     {"/d/x.pl", false},
                     {"/d/x.run", false},
                     {"/d/x.AppImage", false},
                     {"/d/x.service", false},
                     {"/d/sub/a.hwp", false},
                     // Single files the user chose in a panel are theirs to name.
                     {"/e/.notes.hwp", true},
                     {"/e/tool.sh", true},
                     {"/f/pic001.png", true},
                 },
                 &GrantedPaths::writable);
    // Reading through the folder is not narrowed.
    EXPECT_TRUE(grants.file("/d/.a.hwp"));
    EXPECT_TRUE(grants.file("/d/run.sh"));
}

TEST(FileSelections, DropSelectsAndGrantsWhilePicksOnlySelect) {
    FileSelections selections;
    GrantedPaths grants;
    std::vector<std::filesystem::path> dropped{"/d/a.png", "/d/b.pdf"};
    // One call has to do both jobs: record the paths as dropped and grant them. Adding to `picked`
    // below touches no grant.
    file_io::remember_drop(selections, grants, dropped);
    std::vector<std::filesystem::path> picked{"/d/c.png"};
    selections.picked.add(picked);

    EXPECT_TRUE(selections.dropped.contains("/d//a.png"));
    EXPECT_TRUE(selections.dropped.contains("/d/b.pdf"));
    EXPECT_TRUE(grants.file("/d/a.png"));
    EXPECT_TRUE(grants.file("/d/b.pdf"));
    // The two selections are kept apart, so a picked path does not show up among the dropped ones.
    EXPECT_FALSE(selections.dropped.contains("/d/c.png"));
    EXPECT_TRUE(selections.picked.contains("/d/./c.png"));
    EXPECT_FALSE(grants.file("/d/c.png"));
}
