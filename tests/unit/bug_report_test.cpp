#include "bug_report/bug_report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

using core::Json;
using testing_support::TempDir;

TEST(HideUserFolders, Table) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"/Users/kim/Library/a.hwp", "~/Library/a.hwp"},
        {"open C:\\Users\\Hong Gil\\Desktop\\a.hwp", "open ~\\Desktop\\a.hwp"},
        {"/home/lee", "~"},
        {"a /Users/b c /home/d/e", "a ~ c ~/e"},
        {"/Users//x", "~/x"},
        {"/users/kim", "/users/kim"},
        {"/Volumes/Data/Users/kim/x", "/Volumes/Data~/x"},
        {"D:\\Users\\kim\\x", "~\\x"},
        {"1:\\Users\\kim\\x", "1:~\\x"},
        {"\\Users\\kim\\x", "~\\x"},
        {"/Users/Hong Gil/x", "~ Gil/x"},
        {"", ""},
        {"no folder here", "no folder here"},
        // Unicode white space ends a name after a forward-slash marker only.
        {"/home/kim\u3000x", "~\u3000x"},
        {"/home/kim\u00a0x/y", "~\u00a0x/y"},
        {"C:\\Users\\kim\u3000x\\y", "~\\y"},
        // A name of non-ASCII letters is cut whole.
        {"/home/김철수/문서/a.hwp", "~/문서/a.hwp"},
        {"x:/home/a/b\n/Users/c/d", "x:~/b\n~/d"},
        // One marker inside what another hides: the path is hidden from the
        // first marker on, and what it swallowed is no path of its own.
        {"/home/Users/x", "~/x"},
        {"C:\\Users\\a/home/b\\c", "~\\c"},
        {"/home/x\\Users\\y", "~"},
        {"/home//home/x", "~~"},
        // A drive letter already hidden is not taken again.
        {"\\Users\\C:\\Users\\x", "~~"},
    };
    for (const auto& c : cases) EXPECT_EQ(bug_report::hide_user_folders(c.in), c.out) << c.in;
}

TEST(EventFilter, DropsEverythingWhileReportsAreOff) {
    EXPECT_FALSE(bug_report::filter_event(Json{{"message", "x"}}, false));
}

TEST(EventFilter, StripsIdentityAndHidesUserFolders) {
    Json event = {
        {"event_id", "e1"},
        {"level", "fatal"},
        {"release", "brindleword@1.4.0"},
        {"server_name", "kims-laptop"},
        {"user", {{"id", "kim"}}},
        {"request", {{"url", "https://x"}}},
        {"extra", {{"k", "v"}}},
        {"tags", {{"t", "/home/kim/tag"}}},
        {"message", "could not open /home/kim/a.hwp"},
        {"exception",
         {{"values",
           {{{"type", "std::runtime_error"},
             {"value", "C:\\Users\\kim\\x.hwp missing"},
             {"stacktrace", {{"frames", {{{"filename", "/home/kim/src/a.cpp"}}}}}}},
            {{"type", "SIGSEGV"}}}}}},
        {"debug_meta",
         {{"images",
           {{{"type", "apple"}, {"name", "/Users/kim/App.app/x"}},
            {{"type", "elf"}, {"code_file", "/home/kim/bin/sorrel"}, {"debug_file", "/home/kim/d"}},
            {{"type", "symbolic"}, {"code_file", "/home/kim/lib.so"}},
            {{"type", "proguard"}, {"uuid", "/home/kim/p"}}}}}},
    };
    auto out = bug_report::filter_event(event, true);
    ASSERT_TRUE(out);
    Json want = event;
    want.erase("server_name");
    want.erase("user");
    want.erase("request");
    want.erase("extra");
    want["message"] = "could not open ~/a.hwp";
    want["exception"]["values"][0]["value"] = "~\\x.hwp missing";
    want["debug_meta"]["images"][0]["name"] = "~/App.app/x";
    want["debug_meta"]["images"][1]["code_file"] = "~/bin/sorrel";
    want["debug_meta"]["images"][1]["debug_file"] = "~/d";
    want["debug_meta"]["images"][2]["code_file"] = "~/lib.so";
    want["dist"] = "df317a627ad5";
    EXPECT_EQ(*out, want);
}

TEST(Dsn, StoreAddressAndKey) {
    auto e = bug_report::parse_dsn("https://abc123@o1.ingest.example.com/42");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->store_url, "https://o1.ingest.example.com/api/42/store/");
    EXPECT_EQ(e->public_key, "abc123");
    auto prefixed = bug_report::parse_dsn("http://k:secret@127.0.0.1:9000/sub/7");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->store_url, "http://127.0.0.1:9000/sub/api/7/store/");
    EXPECT_EQ(prefixed->public_key, "k");
    for (std::string_view bad :
         {"", "https://host/1", "ftp://k@host/1", "https://k@host/", "k@host/1"})
        EXPECT_FALSE(bug_report::parse_dsn(bad)) << bad;
}

class ErrorReports : public ::testing::Test {
  protected:
    void SetUp() override { bug_report::AUTOMATIC.store(true); }
    void TearDown() override { bug_report::AUTOMATIC.store(true); }
    TempDir dir;
};

TEST_F(ErrorReports, OffCreatesTheDataFolderAndMarkerOnRemovesIt) {
    auto data = dir / "deep/app-data";
    EXPECT_EQ(bug_report::set_error_reports(data, false), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "error-reports-off"));
    EXPECT_EQ(std::filesystem::file_size(data / "error-reports-off"), 0u);
    EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_FALSE(bug_report::AUTOMATIC.load());

    EXPECT_EQ(bug_report::set_error_reports(data, true), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data / "error-reports-off"));
    EXPECT_TRUE(bug_report::AUTOMATIC.load());
    // Turning reports on with no marker is not an error.
    bug_report::AUTOMATIC.store(false);
    EXPECT_EQ(bug_report::set_error_reports(data, true), std::nullopt);
    EXPECT_TRUE(bug_report::AUTOMATIC.load());
}

TEST_F(ErrorReports, FailuresAnswerTheIoTextAndKeepTheChoice) {
    // A marker that cannot be deleted: a folder with something in it.
    std::filesystem::create_directories(dir / "a/error-reports-off/x");
    bug_report::AUTOMATIC.store(false);
    EXPECT_EQ(bug_report::set_error_reports(dir / "a", true), "Is a directory (os error 21)");
    EXPECT_FALSE(bug_report::AUTOMATIC.load());

    // A data folder that cannot be made: a file is in the way.
    testing_support::write_file(dir / "file", "");
    bug_report::AUTOMATIC.store(true);
    EXPECT_EQ(bug_report::set_error_reports(dir / "file" / "app", false),
              "Not a directory (os error 20)");
    EXPECT_TRUE(bug_report::AUTOMATIC.load());
}
