// User templates: the name rule, the listing, and the save, rename and
// delete rules, on the real file system (case-sensitive here).
#include "user_templates/user_templates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using user_templates::UserTemplate;

namespace {

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// Lays out a save request: the header length in four bytes, lowest first, then the JSON header,
// then the document up to the end. A header of 45 bytes starts the body with 45, 0, 0, 0.
core::Bytes save_body(const std::string& header, const std::string& document) {
    core::Bytes body;
    auto h = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
    body.insert(body.end(), header.begin(), header.end());
    body.insert(body.end(), document.begin(), document.end());
    return body;
}

std::string header(const std::string& category, const std::string& name, bool overwrite) {
    return core::dump_json(
        core::Json{{"category", category}, {"name", name}, {"overwrite", overwrite}});
}

// Turns a status into text, with "ok" for success, so tables can hold successes and error messages
// in one column.
std::string error_of(const core::Status& result) {
    return result ? "ok" : result.error().message;
}

}  // namespace

TEST(UserTemplates, EveryFieldWrittenIsReadBack) {
    // A field added to the writer but not to the reader, or the other way round, breaks this round
    // trip once it holds a value here.
    const UserTemplate item{"보고서", "월간"};
    auto read = core::json_reader::parse_as(core::dump_json(user_templates::to_json(item)),
                                            user_templates::read_template);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, item);
}

TEST(UserTemplates, NameRule) {
    const std::string length = "이름은 1~40자로 입력해 주세요.";
    const std::string ends(user_templates::kEndsText);
    const std::string forbidden(user_templates::kForbiddenCharText);
    const std::string reserved(user_templates::kReservedText);
    // The limit counts characters, not bytes: forty "가" take 120 bytes and pass. The rule for the
    // ends wins over the forbidden characters, so "\ta" answers ends but "a\tb" forbidden.
    // Reserved names match in either case and also before a dot or a space, while "CONSOLE" and
    // "CON1" are ordinary. Some literals are split because a hex escape would swallow a following
    // "a" or "b" as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {repeat("가", 40), "ok"},
        {repeat("가", 41), length},
        {"", length},
        {" a", ends},
        {"a ", ends},
        {"\xe3\x80\x80"
         "a",
         ends},               // ideographic space
        {"a\xc2\xa0", ends},  // no-break space
        {".", ends},
        {".a", ends},
        {"a.", ends},
        {"\ta", ends},
        {"a\tb", forbidden},
        {"a/b", forbidden},
        {"a\\b", forbidden},
        {"a:b", forbidden},
        {"a*b", forbidden},
        {"a?b", forbidden},
        {"a\"b", forbidden},
        {"a<b>", forbidden},
        {"a|b", forbidden},
        {"a\x7f"
         "b",
         forbidden},
        {"a\xc2\x85"
         "b",
         forbidden},  // U+0085, a C1 control
        {"com1", reserved},
        {"CON.hwpx", reserved},
        {"con .x", reserved},
        {"Lpt\xc2\xb9", reserved},  // LPT¹
        {"CONSOLE", "ok"},
        {"CON1", "ok"},
        {"보고서 2024.최종", "ok"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(error_of(user_templates::check_name(name)), expected) << name;
    // Ties the text built by the code to the sentence written out above.
    EXPECT_EQ(user_templates::length_text(), length);
}

TEST(UserTemplates, ListingShowsValidTemplatesInByteOrder) {
    TempDir dir;
    const fs::path root = dir / "templates";
    // The root does not exist yet. That counts as having no templates, not as an error.
    auto none = user_templates::list(root);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // "end." breaks the name rule, so the valid file inside it stays hidden too. "a/dir.hwpx" has
    // the right suffix but is a folder, and "empty" adds nothing.
    for (const char* folder : {"B", "a", "한글", "end.", "empty", "a/dir.hwpx"})
        fs::create_directories(root / folder);
    for (const char* file :
         {"B/x.hwpx", "a/y.hwpx", "a/ab.hwpx", "a/a.hwpx", "a/v1.2.final.hwpx", "한글/z.hwpx",
          "a/UPPER.HWPX", "a/.hwpx", "a/bad|name.hwpx", "a/other.hwp", "end./q.hwpx"})
        write_file(root / file, "PK");
    // A link to a file is listed under its own name. The next one points to nothing and is left
    // out.
    fs::create_symlink(root / "a" / "y.hwpx", root / "B" / "link.hwpx");
    fs::create_symlink(root / "a" / "missing.hwpx", root / "B" / "dangling.hwpx");

    auto items = user_templates::list(root);
    ASSERT_TRUE(items) << items.error().message;
    // Upper case sorts before lower case, and Hangul after both, as its UTF-8 bytes are higher.
    // Just the last ".hwpx" is removed, in lower case only, which keeps "v1.2.final" whole and
    // leaves out "UPPER.HWPX".
    EXPECT_EQ(*items, (std::vector<UserTemplate>{{"B", "link"},
                                                 {"B", "x"},
                                                 {"a", "a"},
                                                 {"a", "ab"},
                                                 {"a", "v1.2.final"},
                                                 {"a", "y"},
                                                 {"한글", "z"}}));
}

TEST(UserTemplates, SaveRules) {
    TempDir dir;
    const fs::path root = dir / "templates";
    const std::string h = header("업무", "보고서", false);
    // The first body is too short for the length, and the second announces a header that isn't
    // there. In the missing field message, column 27 is the closing brace of the 27-character
    // header. The "nul" case shows that the category obeys the name rule too.
    const std::pair<core::Bytes, std::string> refused[] = {
        {core::Bytes{0, 0, 0}, std::string(user_templates::kTruncatedText)},
        {core::Bytes{static_cast<std::uint8_t>(h.size() + 1), 0, 0, 0},
         std::string(user_templates::kTruncatedText)},
        {save_body(h, ""), std::string(user_templates::kEmptyText)},
        {save_body("{\"category\":\"a\",\"name\":\"b\"}", "PK"),
         "missing field `overwrite` at line 1 column 27"},
        {save_body(header("a", "b.", false), "PK"), std::string(user_templates::kEndsText)},
        {save_body(header("nul", "b", false), "PK"), std::string(user_templates::kReservedText)},
    };
    for (const auto& [body, text] : refused)
        EXPECT_EQ(error_of(user_templates::save(root, body)), text);
    // A refused save leaves nothing behind, not even the root folder.
    EXPECT_FALSE(fs::exists(root));

    ASSERT_EQ(error_of(user_templates::save(root, save_body(h, "first"))), "ok");
    const fs::path file = root / "업무" / "보고서.hwpx";
    EXPECT_EQ(read_file(file), "first");
    // With overwrite false an existing template is kept, which the read below confirms.
    EXPECT_EQ(error_of(user_templates::save(root, save_body(h, "second"))),
              user_templates::kExistsText);
    EXPECT_EQ(read_file(file), "first");
    ASSERT_EQ(
        error_of(user_templates::save(root, save_body(header("업무", "보고서", true), "second"))),
        "ok");
    EXPECT_EQ(read_file(file), "second");

    // The array form of the header is read too.
    ASSERT_EQ(error_of(user_templates::save(root, save_body("[\"업무\",\"메모\",false]\n", "x"))),
              "ok");
    EXPECT_EQ(read_file(root / "업무" / "메모.hwpx"), "x");
}

TEST(UserTemplates, RenameRules) {
    TempDir dir;
    const fs::path root = dir / "templates";
    fs::create_directories(root / "a");
    write_file(root / "a" / "Report.hwpx", "R");
    write_file(root / "a" / "report.hwpx", "r");
    write_file(root / "a" / "Other.hwpx", "O");

    // Renaming to the same name succeeds although the target exists, since source and target are
    // one template.
    EXPECT_EQ(error_of(user_templates::rename(root, {"a", "Report"}, {"a", "Report"})), "ok");
    EXPECT_EQ(error_of(user_templates::rename(root, {"a", "Nope"}, {"a", "New"})),
              user_templates::kNotFoundText);
    EXPECT_EQ(error_of(user_templates::rename(root, {"a", "Other"}, {"a", "report"})),
              user_templates::kExistsText);
    // Only the letter case differs, but on this file system "report" is a
    // different template: it must not be overwritten.
    EXPECT_EQ(error_of(user_templates::rename(root, {"a", "Report"}, {"a", "REPORT"})), "ok");
    EXPECT_EQ(error_of(user_templates::rename(root, {"a", "REPORT"}, {"a", "report"})),
              user_templates::kExistsText);
    EXPECT_EQ(read_file(root / "a" / "REPORT.hwpx"), "R");
    EXPECT_EQ(read_file(root / "a" / "report.hwpx"), "r");
    // The new name has to pass the name rule, so "/x" can't reach the file system as a path.
    EXPECT_EQ(error_of(user_templates::rename(root, {"a", "Other"}, {"a", "/x"})),
              user_templates::kForbiddenCharText);

    // Moving the last templates out of a category removes its folder.
    ASSERT_EQ(error_of(user_templates::rename(root, {"a", "REPORT"}, {"b", "REPORT"})), "ok");
    ASSERT_EQ(error_of(user_templates::rename(root, {"a", "report"}, {"b", "report"})), "ok");
    // "Other" is still in the category, so its folder has to stay.
    EXPECT_TRUE(fs::exists(root / "a"));
    ASSERT_EQ(error_of(user_templates::rename(root, {"a", "Other"}, {"b", "Other"})), "ok");
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_EQ(read_file(root / "b" / "REPORT.hwpx"), "R");
}

TEST(UserTemplates, DeleteAndRead) {
    TempDir dir;
    const fs::path root = dir / "templates";
    fs::create_directories(root / "empty");
    // Deleting a template that isn't there succeeds, and the category folder, being empty, is
    // removed all the same.
    EXPECT_EQ(error_of(user_templates::remove(root, {"empty", "gone"})), "ok");
    EXPECT_FALSE(fs::exists(root / "empty"));

    fs::create_directories(root / "c");
    write_file(root / "c" / "t.hwpx", "T");
    auto read = user_templates::read(root, {"c", "t"});
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "T");
    ASSERT_EQ(error_of(user_templates::remove(root, {"c", "t"})), "ok");
    EXPECT_FALSE(fs::exists(root / "c"));
    // Clearing up stops at the category: the root stays even when it is empty.
    EXPECT_TRUE(fs::exists(root));
    // Unlike deleting, reading a missing template is an error.
    auto missing = user_templates::read(root, {"c", "t"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, user_templates::kUnreadableText);
}
