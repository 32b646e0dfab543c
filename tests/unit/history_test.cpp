// History snapshots: the save frame, the id rule, what is stored byte for
// byte, the list's order and what it skips, and deleting.
#include "history/history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Builds a save body: the metadata length in four bytes, lowest first, then the metadata, then the
// snapshot up to the end. A length of 300 is written 44, 1, 0, 0. The length is a separate
// argument so that a test can pass one that disagrees with the metadata.
core::Bytes frame(const std::string& meta, const std::string& snapshot, std::uint32_t length) {
    core::Bytes body;
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    body.insert(body.end(), meta.begin(), meta.end());
    body.insert(body.end(), snapshot.begin(), snapshot.end());
    return body;
}
core::Bytes frame(const std::string& meta, const std::string& snapshot) {
    return frame(meta, snapshot, static_cast<std::uint32_t>(meta.size()));
}

// The id goes in without escaping, so it must not contain a quote or a backslash.
std::string meta(const std::string& id, double created) {
    return "{\"id\":\"" + id + "\",\"label\":\"L\",\"createdAt\":" + core::Json(created).dump() +
           ",\"sourceFileName\":\"a.hwp\",\"byteLength\":3}";
}

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that has a
// result. After a failed listing the ids stay empty and the caller carries on.
std::vector<std::string> listed_ids(const fs::path& folder) {
    auto entries = history::list(folder);
    EXPECT_TRUE(entries) << entries.error().message;
    std::vector<std::string> ids;
    if (entries)
        for (const auto& e : *entries) ids.push_back(e.id);
    return ids;
}

}  // namespace

TEST(History, EveryMetaFieldWrittenIsReadBack) {
    // The byte length is the largest 64-bit value, which a double cannot hold exactly, and the
    // time has a fraction. A reader that rounded either would change the text compared below.
    history::EntryMeta meta{"abc", "라벨", 1'700'000'000'123.5, "a.hwp",
                            18'446'744'073'709'551'615u};
    const std::string text = core::dump_json(history::to_json(meta));
    auto read = core::json_reader::parse_as(text, history::read_meta);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(core::dump_json(history::to_json(*read)), text);
}

TEST(History, SaveStoresBothFilesExactlyAsSent) {
    TempDir dir;
    const fs::path folder = dir / "history";
    // The outer whitespace, the inner spaces and the unknown "extra" field would not survive
    // parsing and writing again, so they show that the metadata is stored as received. Its
    // byteLength of 9 disagrees with the six bytes sent, and the save still succeeds.
    const std::string sent =
        " {\"id\":\"0A1b-FF\", \"label\":\"첫 판\",\"createdAt\":5,\"sourceFileName\":\"a.hwp\","
        "\"byteLength\":9,\"extra\":[1,2]}\n";
    // The explicit length keeps the string from ending at its leading zero byte.
    const std::string bytes("\0\x01\xffHWP", 6);
    ASSERT_TRUE(history::save(folder, frame(sent, bytes)));
    EXPECT_EQ(read_file(folder / "0A1b-FF.json"), sent);
    EXPECT_EQ(read_file(folder / "0A1b-FF.snapshot"), bytes);

    auto entries = history::list(folder);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // Listing goes through the parsed fields instead: "extra" is gone and the time 5 comes back as
    // 5.0, while byteLength is still the 9 that was sent.
    EXPECT_EQ(core::dump_json(history::to_json((*entries)[0])),
              "{\"id\":\"0A1b-FF\",\"label\":\"첫 판\",\"createdAt\":5.0,"
              "\"sourceFileName\":\"a.hwp\",\"byteLength\":9}");
    auto read = history::read(folder, "0A1b-FF");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), bytes);

    // A metadata length that takes the whole rest saves an empty snapshot.
    ASSERT_TRUE(history::save(folder, frame(meta("e", 1), "")));
    EXPECT_EQ(read_file(folder / "e.snapshot"), "");
}

TEST(History, RefusedSavesWriteNothing) {
    TempDir dir;
    const fs::path folder = dir / "history";
    const std::string m = meta("abc", 1);
    // Three bytes cannot hold the length, and the next case claims one byte more than follows.
    // With " x" appended, the space is at column size + 1 and the x at size + 2. Column 12 is the
    // closing brace, where `label` is found missing. The remaining ids break the rule by a
    // character that is not a hex digit or hyphen, by being empty, or by being 65 long.
    const std::pair<core::Bytes, std::string> cases[] = {
        {core::Bytes{1, 0, 0}, std::string(history::kTruncatedText)},
        {frame(m, "", static_cast<std::uint32_t>(m.size() + 1)),
         std::string(history::kTruncatedText)},
        {frame(m + " x", "s"),
         "trailing characters at line 1 column " + std::to_string(m.size() + 2)},
        {frame("{\"id\":\"abc\"}", "s"), "missing field `label` at line 1 column 12"},
        {frame(meta("abg", 1), "s"), std::string(history::kBadIdText)},
        {frame(meta("a_b", 1), "s"), std::string(history::kBadIdText)},
        {frame(meta("a/b", 1), "s"), std::string(history::kBadIdText)},
        {frame(meta("", 1), "s"), std::string(history::kBadIdText)},
        {frame(meta(std::string(65, 'a'), 1), "s"), std::string(history::kBadIdText)},
    };
    for (const auto& [body, text] : cases) {
        auto saved = history::save(folder, body);
        ASSERT_FALSE(saved) << text;
        EXPECT_EQ(saved.error().message, text);
    }
    // The folder itself is not created either, so a body is checked in full before the disk is
    // touched.
    EXPECT_FALSE(fs::exists(folder));
}

TEST(History, IdRule) {
    // An id becomes part of a file name, so it is held to hex digits of either case and hyphens, 1
    // to 64 characters. That shuts out ".." as well as separators.
    const std::pair<std::string, bool> cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {std::string(64, 'f'), true},
        {std::string(65, 'f'), false},
        {"", false},
        {"..", false},
        {"ab_c", false},
    };
    for (const auto& [id, ok] : cases) {
        auto path = history::entry_path("/h", id, "json");
        EXPECT_EQ(path.has_value(), ok) << id;
        if (!ok && !path) {
            EXPECT_EQ(path.error().message, history::kBadIdText);
        }
    }
}

TEST(History, ListIsNewestFirstAndSkipsWhatItCannotRead) {
    TempDir dir;
    const fs::path folder = dir / "history";
    // A folder that does not exist yet lists as empty, not as an error.
    EXPECT_TRUE(listed_ids(folder).empty());
    // Saved out of order on purpose. The zeros test the tie: 0.0 is listed before -0.0, although
    // an ordinary comparison calls them equal.
    for (auto [id, created] :
         {std::pair{"a5", 5.0}, {"a7", 7.0}, {"a6", 6.0}, {"b0", -0.0}, {"c0", 0.0}, {"d1", -1.0}})
        ASSERT_TRUE(history::save(folder, frame(meta(id, created), "s")));
    // None of these may appear or make the listing fail: an upper-case extension, JSON of another
    // shape, broken JSON, a bare ".json" with no name before it, and a directory. The first and
    // the bare one hold valid metadata, so only their file names exclude them.
    write_file(folder / "notes.JSON", meta("e9", 9));
    write_file(folder / "other.json", "{\"kind\":\"something else\"}");
    write_file(folder / "broken.json", "{");
    write_file(folder / ".json", meta("e8", 8));
    fs::create_directory(folder / "dir.json");
    // A metadata file without its snapshot is listed all the same.
    write_file(folder / "f4.json", meta("f4", 4));

    EXPECT_EQ(listed_ids(folder),
              (std::vector<std::string>{"a7", "a6", "a5", "f4", "c0", "b0", "d1"}));
}

TEST(History, DeleteAndClear) {
    TempDir dir;
    const fs::path folder = dir / "history";
    // Removing an entry that is not there, or clearing a missing folder, counts as success.
    EXPECT_TRUE(history::remove(folder, "abc"));
    EXPECT_TRUE(history::clear(folder));
    ASSERT_TRUE(history::save(folder, frame(meta("abc", 1), "s")));
    ASSERT_TRUE(history::save(folder, frame(meta("def", 2), "s")));

    ASSERT_TRUE(history::remove(folder, "abc"));
    EXPECT_FALSE(fs::exists(folder / "abc.json"));
    EXPECT_FALSE(fs::exists(folder / "abc.snapshot"));
    auto gone = history::read(folder, "abc");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, history::kUnreadableText);
    // Removal applies the id rule too, so a path leading out of the folder is refused with the
    // same text as in a save.
    auto bad = history::remove(folder, "../x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, history::kBadIdText);

    // Clearing removes the folder along with its entries, which brings back the state before the
    // first save.
    ASSERT_TRUE(history::clear(folder));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(listed_ids(folder).empty());
}
