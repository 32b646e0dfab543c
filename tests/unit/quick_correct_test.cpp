// Quick-correct settings and the autotext list: strict reading of their
// files (a damaged file is reported and left alone) and the stored form.
#include "quick_correct/quick_correct.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "autotext/autotext.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Both prefixes are spelled out here, so a change in the wording the user sees fails these tests.
const std::string kShape = "빠른 교정 파일의 모양이 맞지 않습니다: ";
const std::string kListShape = "상용구 목록 파일의 모양이 맞지 않습니다: ";

// The answer as the page would see it: the JSON, null, or the message.
std::string quick_correct_answer(const fs::path& file) {
    // The result has two layers: the outer one fails with a message, and the inner one is empty
    // when there is no file. Hence the double dereference below, which is valid only after both
    // checks.
    auto settings = quick_correct::read_settings(file);
    if (!settings) return settings.error().message;
    return *settings ? core::dump_json(quick_correct::to_json(**settings)) : "null";
}

std::string autotext_answer(const fs::path& file) {
    auto entries = autotext::read_entries(file);
    if (!entries) return entries.error().message;
    // A missing file gives null, while a file holding an empty list gives []. The two must stay
    // apart.
    if (!*entries) return "null";
    Json out = Json::array();
    for (const auto& e : **entries) out.push_back(autotext::to_json(e));
    return core::dump_json(out);
}

}  // namespace

TEST(QuickCorrect, EveryFieldWrittenIsReadBack) {
    quick_correct::QuickCorrect settings{true, {{"teh", "the"}, {"adn", "and"}}};
    // The two texts are compared instead of the structs, so a value lost or changed in reading
    // shows up, and so does a change in the order of the entries.
    const std::string text = core::dump_json(quick_correct::to_json(settings));
    auto read = core::json_reader::parse_as(text, quick_correct::read);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(core::dump_json(quick_correct::to_json(*read)), text);

    autotext::Autotext entry{"name", "text", "<b>html</b>"};
    const std::string entry_text = core::dump_json(autotext::to_json(entry));
    auto entry_read = core::json_reader::parse_as(entry_text, autotext::read);
    ASSERT_TRUE(entry_read) << entry_read.error().text();
    EXPECT_EQ(core::dump_json(autotext::to_json(*entry_read)), entry_text);
}

TEST(QuickCorrect, ReadingRules) {
    TempDir dir;
    const fs::path file = dir / "quick-correct.json";
    // Nothing has been written yet: a missing file is no error and answers null.
    EXPECT_EQ(quick_correct_answer(file), "null");

    // The column is where the reader stood when it gave up. A missing field is noticed at the
    // closing brace, so {"enabled":true} fails at column 16, its length; a repeated key is noticed
    // at its end, column 25. Unknown keys and trailing line breaks are accepted, other text after
    // the value is not. A struct may also come as an array, with its fields matched by position.
    const std::pair<const char*, std::string> cases[] = {
        {"", kShape + "EOF while parsing a value at line 1 column 0"},
        {"null", kShape + "invalid type: null, expected struct QuickCorrect at line 1 column 4"},
        {"{\"enabled\":true}", kShape + "missing field `entries` at line 1 column 16"},
        {"{\"entries\":[]}", kShape + "missing field `enabled` at line 1 column 14"},
        {"{}", kShape + "missing field `enabled` at line 1 column 2"},
        {"{\"enabled\":true,\"enabled\":false,\"entries\":[]}",
         kShape + "duplicate field `enabled` at line 1 column 25"},
        {"{\"enabled\":\"yes\",\"entries\":[]}",
         kShape + "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {"{\"enabled\":true,\"entries\":null}",
         kShape + "invalid type: null, expected a sequence at line 1 column 30"},
        {"{\"enabled\":true,\"entries\":[{\"wrong\":\"a\"}]}",
         kShape + "missing field `right` at line 1 column 40"},
        {"{\"enabled\":true,\"entries\":[]}{}", kShape + "trailing characters at line 1 column 30"},
        {"{\"enabled\":true,\"entries\":[]} x", kShape + "trailing characters at line 1 column 31"},
        {"{\"enabled\":true,\"entries\":[],\"x\":1}\r\n", "{\"enabled\":true,\"entries\":[]}"},
        {"[false,[[\"teh\",\"the\"],{\"right\":\"\",\"wrong\":\"teh\"}]]",
         "{\"enabled\":false,\"entries\":[{\"wrong\":\"teh\",\"right\":\"the\"},"
         "{\"wrong\":\"teh\",\"right\":\"\"}]}"},
    };
    for (const auto& [text, answer] : cases) {
        write_file(file, text);
        EXPECT_EQ(quick_correct_answer(file), answer) << text;
        // This holds for accepted texts too: the array form is not rewritten as an object just
        // because it was read.
        EXPECT_EQ(read_file(file), text) << "a damaged file is left as it is";
    }

    // A folder where the file should be cannot be read.
    fs::remove(file);
    // Reading a folder fails with EISDIR, number 21 on Linux. The message has another prefix than
    // the shape errors, so an unreadable file is told apart from a damaged one.
    fs::create_directory(file);
    EXPECT_EQ(quick_correct_answer(file),
              "빠른 교정 파일을 읽지 못했습니다: Is a directory (os error 21)");
}

TEST(QuickCorrect, ArgumentsFollowTheSameRules) {
    ipc::Request request;
    // The value comes from a Json object instead of text, so the message has no line, no column
    // and no file prefix. Otherwise the wording is the one expected for the file.
    auto missing = ipc::Decoder<quick_correct::QuickCorrect>::decode(
        {core::json_reader::from_json(Json{{"entries", Json::array()}}), request});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `enabled`");
    // Decoding does not judge the entries: a pair that replaces a by itself and a second pair for
    // the same word both stay, in order.
    auto pairs = ipc::Decoder<quick_correct::QuickCorrect>::decode(
        {core::json_reader::from_json(
             Json{{"enabled", true},
                  {"entries", Json::array({Json{{"wrong", "a"}, {"right", "a"}},
                                           Json{{"wrong", "a"}, {"right", ""}}})}}),
         request});
    ASSERT_TRUE(pairs);
    EXPECT_EQ(core::dump_json(quick_correct::to_json(*pairs)),
              "{\"enabled\":true,\"entries\":[{\"wrong\":\"a\",\"right\":\"a\"},"
              "{\"wrong\":\"a\",\"right\":\"\"}]}");
}

TEST(Autotext, ReadingRules) {
    TempDir dir;
    const fs::path file = dir / "autotext.json";
    EXPECT_EQ(autotext_answer(file), "null");
    // The html field is optional: null, or an array of two elements, leaves it out of the output,
    // and three elements fill it. Keys may come in another order and unknown ones such as id are
    // dropped. One element is too few, and the message still speaks of 3. A wrong type is reported
    // at the end of the value, so the 23-character object fails at column 23.
    const std::pair<const char*, std::string> cases[] = {
        {"[{\"name\":\"인사\",\"text\":\"안녕하세요\"},{\"name\":\"n\",\"text\":\"t\",\"html\":"
         "null},"
         "{\"text\":\"t\",\"html\":\"<b>t</"
         "b>\",\"name\":\"h\",\"id\":7},[\"a\",\"b\"],[\"a\",\"b\",\"<i>\"]]",
         "[{\"name\":\"인사\",\"text\":\"안녕하세요\"},{\"name\":\"n\",\"text\":\"t\"},"
         "{\"name\":\"h\",\"text\":\"t\",\"html\":\"<b>t</b>\"},{\"name\":\"a\",\"text\":\"b\"},"
         "{\"name\":\"a\",\"text\":\"b\",\"html\":\"<i>\"}]"},
        {"[]", "[]"},
        {"{\"name\":\"n\",\"text\":\"t\"}",
         kListShape + "invalid type: map, expected a sequence at line 1 column 23"},
        {"[{\"name\":\"n\"}]", kListShape + "missing field `text` at line 1 column 13"},
        {"[{\"name\":\"n\",\"text\":\"t\",\"html\":1}]",
         kListShape + "invalid type: integer `1`, expected a string at line 1 column 32"},
        {"[[\"a\"]]",
         kListShape +
             "invalid length 1, expected struct Autotext with 3 elements at line 1 column 6"},
    };
    for (const auto& [text, answer] : cases) {
        write_file(file, text);
        EXPECT_EQ(autotext_answer(file), answer) << text;
    }
}
