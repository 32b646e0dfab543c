// Recent documents and the last session: what is kept on write, what is
// granted on read, the stored bytes, and that the session is taken once.
#include "recent/recent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Builds the tab through read_tab, since that is how tabs are read. A failure is recorded and an
// empty tab returned, so the calling test runs on without dereferencing a missing value.
recent::SessionTab tab(const Json& json) {
    auto t = recent::read_tab(core::json_reader::from_json(json));
    EXPECT_TRUE(t) << json;
    return t ? *t : recent::SessionTab{};
}

// The inode number belongs to the file and not to its name: rewriting in place keeps it, renaming
// another file over the name changes it.
ino_t inode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

}  // namespace

TEST(Recent, CloudEntryForm) {
    // The two lengths sit on either side of the limit: an id of 128 characters passes, one of 129
    // does not. The prefix must match in case, exactly three parts must follow it, and the last
    // may be empty. An underscore in the id is refused, a hyphen is not.
    const std::string id128(128, 'a'), id129(129, 'a');
    const std::pair<std::string, bool> cases[] = {
        {"brindle-cloud://A-1/b2/x.hwp", true},
        {"brindle-cloud://a/b/", true},
        {"brindle-cloud://" + id128 + "/b/x", true},
        {"brindle-cloud://" + id129 + "/b/x", false},
        {"brindle-cloud://a/b", false},
        {"brindle-cloud://a/b/c/d", false},
        {"brindle-cloud://a_1/b/c", false},
        {"brindle-cloud:///b/c", false},
        {"BRINDLE-CLOUD://a/b/c", false},
        {"/home/u/a.hwp", false},
    };
    for (const auto& [entry, cloud] : cases) EXPECT_EQ(recent::cloud_entry(entry), cloud) << entry;
}

TEST(Recent, WriteKeepsGrantedPathsAndCloudEntriesAsCompactJson) {
    TempDir dir;
    file_io::GrantedPaths grants;
    grants.grant_files({"/d/a.hwp"});
    // A cloud entry is kept without a grant, a local path only with one. The entry with the
    // upper-case prefix is no cloud entry, so it is treated as a path without a grant and dropped.
    // Dropping entries does not make the write fail.
    ASSERT_TRUE(recent::write_recent_documents(
        dir.path(), grants,
        {"/d/a.hwp", "/d/never.hwp", "brindle-cloud://A-1/b2/x.hwp", "BRINDLE-CLOUD://a/b/c"}));
    const fs::path file = dir / "recent-documents.json";
    EXPECT_EQ(read_file(file), "[\"/d/a.hwp\",\"brindle-cloud://A-1/b2/x.hwp\"]");

    // A second write replaces the file by renaming a new one over it, never
    // by rewriting it in place.
    ino_t before = inode(file);
    ASSERT_TRUE(recent::write_recent_documents(dir.path(), grants, {}));
    EXPECT_EQ(read_file(file), "[]");
    // The old file still exists while the new one is being written, so the two cannot share a
    // number.
    EXPECT_NE(inode(file), before);
}

TEST(Recent, ReadAnswersTheFileAndGrantsItsLocalPaths) {
    TempDir dir;
    file_io::GrantedPaths grants;
    // No file yet counts as an empty list, not as a failure.
    auto missing = recent::read_recent_documents(dir.path(), grants);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    write_file(dir / "recent-documents.json", "[\"brindle-cloud://a/b/c\", \"/d/b.hwp\"]\n");
    auto read = recent::read_recent_documents(dir.path(), grants);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<std::string>{"brindle-cloud://a/b/c", "/d/b.hwp"}));
    // Reading is what grants the path, since this test granted nothing beforehand. The cloud entry
    // is returned but gets no grant.
    EXPECT_TRUE(grants.file("/d/b.hwp"));
    EXPECT_FALSE(grants.file("brindle-cloud://a/b/c"));

    // The file counts as a whole. In two of these texts /d/c.hwp stands before the damage, so
    // granting paths while still parsing would let it through and fail the check after the loop.
    for (const char* damaged : {"", "[\"/d/c.hwp\",1]", "{\"a\":1}", "[\"/d/c.hwp\"] x"}) {
        write_file(dir / "recent-documents.json", damaged);
        auto r = recent::read_recent_documents(dir.path(), grants);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty()) << damaged;
    }
    EXPECT_FALSE(grants.file("/d/c.hwp"));
}

TEST(Recent, SessionTabsKeepThePagesKeysWithEntryFirst) {
    TempDir dir;
    file_io::GrantedPaths grants;
    grants.grant_files({"/d/a.hwp"});
    // The keys are set with entry third and y before x. In the file entry moves to the front and
    // the others keep the page's order, inner objects included, so nothing is sorted. Keys such as
    // pinned and scroll are carried along as they are.
    Json page_tab = Json::object();
    page_tab["title"] = "제목";
    page_tab["pinned"] = true;
    page_tab["entry"] = "/d/a.hwp";
    page_tab["scroll"] = Json{{"y", 1.5}, {"x", 0}};
    ASSERT_TRUE(recent::write_last_session(
        dir.path(), grants, {tab(page_tab), tab(Json{{"entry", "/d/not-granted.hwp"}})}));
    EXPECT_EQ(read_file(dir / "last-session.json"),
              "[{\"entry\":\"/d/a.hwp\",\"title\":\"제목\",\"pinned\":true,"
              "\"scroll\":{\"y\":1.5,\"x\":0}}]");

    ASSERT_TRUE(recent::write_last_session(dir.path(), grants, {}));
    // An empty session is stored as an empty list; the old tabs do not stay behind.
    EXPECT_EQ(read_file(dir / "last-session.json"), "[]");
}

TEST(Recent, TheLastSessionIsTakenOnce) {
    TempDir dir;
    file_io::GrantedPaths writer_grants;
    writer_grants.grant_files({"/d/a.hwp"});
    ASSERT_TRUE(
        recent::write_last_session(dir.path(), writer_grants,
                                   {tab(Json{{"entry", "brindle-cloud://a/b/x.hwp"}, {"n", 1}}),
                                    tab(Json{{"entry", "/d/a.hwp"}})}));

    // A new run: nothing granted yet.
    file_io::GrantedPaths grants;
    // The grants object is new, so the grant found below can only come from this call, which reads
    // the tabs, grants the local path and removes the file.
    auto first = recent::take_last_session(dir.path(), grants);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ(core::dump_json(recent::to_json((*first)[0])),
              "{\"entry\":\"brindle-cloud://a/b/x.hwp\",\"n\":1}");
    EXPECT_FALSE(fs::exists(dir / "last-session.json"));
    EXPECT_TRUE(grants.file("/d/a.hwp"));

    auto second = recent::take_last_session(dir.path(), grants);
    ASSERT_TRUE(second);
    // With the file gone, the second take gives an empty list and still succeeds.
    EXPECT_TRUE(second->empty());
}

TEST(Recent, ADamagedSessionGivesNothingAndIsRemoved) {
    TempDir dir;
    const fs::path file = dir / "last-session.json";
    // One bad tab spoils the whole session: the first text begins with a valid tab, yet nothing is
    // returned. An entry that is missing, repeated or not a string counts as damage, and so does
    // an object in place of the list or text after it.
    const char* damaged[] = {
        "[{\"entry\":\"brindle-cloud://a/b/c\"},{\"title\":\"no entry\"}]",
        "[{\"entry\":\"brindle-cloud://a/b/c\",\"entry\":\"brindle-cloud://a/b/d\"}]",
        "[{\"entry\":5}]",
        "{\"entry\":\"brindle-cloud://a/b/c\"}",
        "[{\"entry\":\"brindle-cloud://a/b/c\"}] x",
        "",
    };
    for (const char* text : damaged) {
        write_file(file, text);
        EXPECT_TRUE(recent::take(file).empty()) << text;
        // The file is removed even when it could not be read, so the same damage is not met again
        // at the next take.
        EXPECT_FALSE(fs::exists(file)) << text;
    }
    EXPECT_TRUE(recent::take(file).empty());
}

TEST(Recent, TabArgumentsNeedAnEntry) {
    ipc::Request request;
    // Extra keys such as title are welcome in a tab, but entry must be there and must be a string.
    // The messages give no position, since the arguments come as a value and not as text.
    auto decoded = ipc::Decoder<recent::SessionTab>::decode(
        {core::json_reader::from_json(Json{{"title", "x"}}), request});
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "missing field `entry`");
    auto typed = ipc::Decoder<recent::SessionTab>::decode(
        {core::json_reader::from_json(Json{{"entry", 1}}), request});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "invalid type: integer `1`, expected a string");
}
