/*
 * Checks how JSON stores are read from and written to disk. The lenient reader turns a missing or
 * damaged file into a default value, while the strict one gives the default only for a missing
 * file and reports anything else as an error. Each test works in a temporary folder, puts raw text
 * there or lets the writer do it, and then compares parsed values or the exact bytes. Bounds and
 * Owner are the sample records; Bounds passes through its own to_json and from_json, which the
 * JSON library finds by the type's namespace.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_io/json_store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// A record as the stores declare them: keys in declaration order.
struct Bounds {
    int x = 0, y = 0, width = 0, height = 0;
    // Compares all four fields, which lets the tests check a whole record at once.
    bool operator==(const Bounds&) const = default;
};
// The order of these pairs is the order of the keys on disk. A test below compares the text byte
// for byte, so moving a pair breaks it.
void to_json(core::Json& j, const Bounds& b) {
    j = core::Json{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}
// `at` throws when a key is absent, so an object lacking one of the four is a shape error and not
// a record left partly at zero.
void from_json(const core::Json& j, Bounds& b) {
    j.at("x").get_to(b.x);
    j.at("y").get_to(b.y);
    j.at("width").get_to(b.width);
    j.at("height").get_to(b.height);
}

using Owner = std::optional<std::pair<std::string, std::string>>;

}  // namespace

TEST(JsonStore, ReadJsonFallsBackToTheDefault) {
    TempDir dir;
    using namespace std::string_view_literals;
    // The `sv` suffix keeps what follows the zero byte. Through a plain char pointer the "nul"
    // text would end at the zero and look like a valid list.
    const std::pair<const char*, std::string_view> damaged[] = {
        {"empty", ""},
        {"blank", " \n\t "},
        {"shape", "{\"a\":1}"},
        {"broken", "[\"a\""},
        {"trailing", "[\"a\"] x"},
        // A file cut short and padded with zero bytes, then garbage.
        {"nul", "[\"a\",\"b\"]\0garbage"sv},
        {"blank nul", "[\"a\"] \0"sv},
    };
    for (auto [name, text] : damaged) {
        write_file(dir / name, std::string(text));
        EXPECT_TRUE(file_io::read_json<std::vector<std::string>>(dir / name).empty()) << name;
    }
    EXPECT_TRUE(file_io::read_json<std::vector<std::string>>(dir / "missing.json").empty());
    // This file is valid JSON, but {"a":1} has no "x", so the conversion fails and the optional
    // stays empty.
    EXPECT_EQ(file_io::read_json<std::optional<Bounds>>(dir / "shape"), std::nullopt);
    EXPECT_TRUE((file_io::read_json<std::map<std::string, Bounds>>(dir / "broken").empty()));

    // Whitespace after the value is legal JSON, so this list is kept where "trailing" and "blank
    // nul" above are not.
    write_file(dir / "good.json", "[\"a\",\"b\"] \r\n\t");
    EXPECT_EQ(file_io::read_json<std::vector<std::string>>(dir / "good.json"),
              (std::vector<std::string>{"a", "b"}));
}

TEST(JsonStore, WriteJsonIsCompactOrderedAndCreatesFolders) {
    TempDir dir;
    // Neither "deep" nor "er" exists yet, so the write has to create both levels.
    const fs::path list = dir / "deep" / "er" / "recent-documents.json";
    ASSERT_TRUE(file_io::write_json(list, std::vector<std::string>{}));
    EXPECT_EQ(read_file(list), "[]");

    const fs::path bounds = dir / "main-window-bounds.json";
    ASSERT_TRUE(file_io::write_json(bounds, Bounds{10, -20, 800, 600}));
    EXPECT_EQ(read_file(bounds), R"({"x":10,"y":-20,"width":800,"height":600})");
    EXPECT_EQ(file_io::read_json<std::optional<Bounds>>(bounds), (Bounds{10, -20, 800, 600}));

    // Non-ASCII stays unescaped; only what JSON requires is escaped.
    ASSERT_TRUE(file_io::write_json(list, std::vector<std::string>{"/문서/a \"b\".hwp"}));
    EXPECT_EQ(read_file(list), "[\"/문서/a \\\"b\\\".hwp\"]");
}

TEST(JsonStore, WriteJsonReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / "quick-correct.json";
    // The old text is the longer one: written over in place without cutting the file, its tail
    // would remain after the new list.
    write_file(file, "[\"a very long old list that is longer than the new one\"]");
    ASSERT_TRUE(file_io::write_json(file, std::vector<std::string>{"b"}));
    EXPECT_EQ(read_file(file), "[\"b\"]");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"quick-correct.json"});
}

TEST(JsonStore, StrictReaderTellsMissingFromDamaged) {
    TempDir dir;
    const fs::path owner = dir / "backup-owner.json";
    // A missing file is a success that holds the default, so a caller can start afresh without
    // mistaking damage for a first run.
    auto missing = file_io::read_json_strict<Owner>(owner);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);

    write_file(owner, "x");
    auto damaged = file_io::read_json_strict<Owner>(owner);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(
        damaged.error().message.starts_with("backup-owner.json 파일의 모양이 맞지 않습니다: "))
        << damaged.error().message;
    EXPECT_NE(damaged.error().message.find("line 1"), std::string::npos) << damaged.error().message;
    EXPECT_EQ(read_file(owner), "x");  // never replaced by the default

    write_file(owner, R"(["acct","me@example.com"])");
    auto good = file_io::read_json_strict<Owner>(owner);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, Owner(std::pair<std::string, std::string>{"acct", "me@example.com"}));

    // Well-formed JSON of the wrong type: the pair wants strings. It gets the same opening words
    // as a syntax error.
    write_file(owner, "[1,2]");
    auto shape = file_io::read_json_strict<Owner>(owner);
    ASSERT_FALSE(shape);
    EXPECT_TRUE(
        shape.error().message.starts_with("backup-owner.json 파일의 모양이 맞지 않습니다: "));
}

TEST(JsonStore, StrictReaderRefusesRepeatedKeys) {
    TempDir dir;
    const fs::path file = dir / "bounds.json";
    // "x" comes twice, 1 and then 5. The strict reader must name the key instead of silently
    // settling for one of the values.
    write_file(file, R"({"x":1,"y":2,"width":3,"height":4,"x":5})");
    auto strict = file_io::read_json_strict<std::optional<Bounds>>(file);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message,
              "bounds.json 파일의 모양이 맞지 않습니다: duplicate field `x`");
}

TEST(JsonStore, StrictReaderReportsUnreadableFiles) {
    TempDir dir;
    // A folder under the file's name exists but cannot be read as a file, so it must count as an
    // error and not as missing.
    fs::create_directory(dir / "folder.json");
    auto unreadable = file_io::read_json_strict<Owner>(dir / "folder.json");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message,
              "folder.json 파일을 읽지 못했습니다: Is a directory (os error 21)");
}

TEST(JsonStore, AppDataFileMakesThePrivateFolder) {
    TempDir dir;
    // Neither level exists beforehand. The helper makes the folder and returns the path, but does
    // not create the file itself.
    const fs::path data = dir / "share" / "com.example.app";
    auto file = file_io::app_data_file(data, "recent-documents.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, data / "recent-documents.json");
    EXPECT_FALSE(fs::exists(*file));
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Offers nothing but data_dir(), which is all the second form of app_data_file needs from an
    // application object.
    struct FakeApp {
        fs::path dir;
        const fs::path& data_dir() const { return dir; }
    } app{data};
    EXPECT_EQ(file_io::app_data_file(app, "mcp.json"), data / "mcp.json");
    // With no data folder there is no result, rather than a bare "mcp.json" relative to the
    // working folder.
    EXPECT_FALSE(file_io::app_data_file(fs::path(), "mcp.json"));
}
