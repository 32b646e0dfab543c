// The headless driver runs the real command road: these tests drive it as a
// separate process, as reviewers and later tests do.
#include <gtest/gtest.h>

#include "support/driver_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using core::Json;
using testing_support::json_lines;
using testing_support::run_driver;
using testing_support::run_process;
using testing_support::TempDir;

namespace {
// Builds one request object. Without arguments it still sends an empty "args" object, which is why
// the first refusals below concern names or missing keys and not an absent "args".
Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

// Arguments of install_app_menus nested exactly `depth` levels deep, counting
// the argument object itself: submenus inside submenus, and a separator at
// the bottom when the depth is odd.
std::string nested_menus(int depth) {
    // The fixed part is four levels: the argument object, the menus array, the menu object and its
    // items array. Each submenu adds two, its object and its items array, so an odd depth needs
    // the separator object as a fifth fixed level. Depth 128 gives (128 - 4) / 2 = 62 submenus;
    // 129 gives (129 - 5) / 2 = 62 and the separator. A depth below 4 cannot be built: the loop
    // does not run and the text keeps its 4 or 5 levels.
    bool odd = depth % 2 == 1;
    int submenus = (depth - (odd ? 5 : 4)) / 2;
    std::string open, close;
    // Openers and closers grow in step, so the text stays balanced at any count. Because the
    // closers are all alike, appending them in this order is as good as reversing them.
    for (int i = 0; i < submenus; ++i) {
        open += R"({"type":"submenu","id":"s)" + std::to_string(i) + R"(","label":"s","items":[)";
        close += "]}";
    }
    // The innermost items array is left empty for an even depth, and the final "]}]}" closes the
    // menu's items, the menu, the menus array and the argument object.
    return R"({"menus":[{"id":"m","label":"M","items":[)" + open +
           (odd ? R"({"type":"separator"})" : "") + close + "]}]}";
}
}  // namespace

// All eight requests go to one driver run, so the test also shows that a refused request does not
// stop the later ones from being answered.
TEST(Driver, DecodingAndAccessTexts) {
    TempDir dir;
    auto result = run_driver(
        {"--data-dir", dir.path()},
        {
            cmd("set_close_guard", {{"confirmationRequired", true}, {"reopenTabs", false}}),
            cmd("set_close_guard",
                {{"confirmationRequired", true}, {"pendingUpload", 1}, {"reopenTabs", false}}),
            cmd("Set_close_guard"),
            cmd("set_close_guard "),
            cmd("app_store_update"),
            cmd("no_such_command"),
            cmd("windows_scrollbars_auto_hide"),
            cmd("main_window_ready"),
        });
    ASSERT_EQ(result.exit_status, 0) << result.err;
    auto lines = json_lines(result);
    ASSERT_EQ(lines.size(), 8u);
    // A missing key and a key of the wrong type share the same prefix but end in different texts.
    // The integer 1 is not converted to true.
    EXPECT_EQ(lines[0], (Json{{"err",
                               "invalid args `pendingUpload` for command `set_close_guard`: "
                               "command set_close_guard missing required key pendingUpload"}}));
    EXPECT_EQ(lines[1], (Json{{"err",
                               "invalid args `pendingUpload` for command `set_close_guard`: "
                               "invalid type: integer `1`, expected a boolean"}}));
    // Command names are matched exactly: a capital letter or a trailing blank makes another name,
    // and the answer repeats it as given, which explains the two blanks in the second text.
    EXPECT_EQ(lines[2], (Json{{"err", "Command Set_close_guard not allowed by ACL"}}));
    EXPECT_EQ(lines[3], (Json{{"err", "Command set_close_guard  not allowed by ACL"}}));
    // Two refusals are kept apart here: "not found" for this name, and "not allowed by ACL" for a
    // name such as no_such_command. A change that merges them would alter what callers see.
    EXPECT_EQ(lines[4], (Json{{"err", "Command app_store_update not found"}}));
    EXPECT_EQ(lines[5], (Json{{"err", "Command no_such_command not allowed by ACL"}}));
    EXPECT_EQ(lines[6], (Json{{"ok", nullptr}}));
    EXPECT_EQ(lines[7], (Json{{"ok", nullptr}}));
}

TEST(Driver, OsUserNameEqualsIdUn) {
    TempDir dir;
    // The system's own tool supplies the expected name, so the test holds under whichever account
    // runs it.
    auto id = run_process("/usr/bin/id", {"-un"}, "");
    ASSERT_EQ(id.exit_status, 0);
    ASSERT_EQ(id.lines.size(), 1u);
    auto result = run_driver({"--data-dir", dir.path()}, {cmd("os_user_name")});
    auto lines = json_lines(result);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (Json{{"ok", id.lines[0]}}));
}

TEST(Driver, QuitAppAnswersThenExitsZero) {
    TempDir dir;
    // quit_app comes last because it ends the program. Its answer must still reach the output
    // before the exit, so four answers are expected and not three.
    auto result = run_driver(
        {"--data-dir", dir.path()},
        {cmd("set_close_guard",
             {{"confirmationRequired", true}, {"pendingUpload", false}, {"reopenTabs", false}}),
         cmd("close_request_seen"), cmd("quit_cancelled"), cmd("quit_app")});
    EXPECT_EQ(result.exit_status, 0);
    auto lines = json_lines(result);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_EQ(line, (Json{{"ok", nullptr}}));
}

TEST(Driver, BadLinesAndOptions) {
    TempDir dir;
    // The input is written as plain text because the first line is not JSON at all. The second has
    // no "cmd", and the third has a "body" of percent signs, which are outside the base64
    // alphabet.
    auto result = testing_support::run_process(
        testing_support::bin_dir() / "sorrel-invoke", {"--data-dir", dir.path()},
        "not json\n{\"args\":{}}\n{\"cmd\":\"os_user_name\",\"body\":\"%%%\"}\n");
    auto lines = json_lines(result);
    // Each bad line gets an answer of its own, so a caller pairing answers with requests by
    // position stays in step.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        ASSERT_TRUE(line.contains("err")) << line;
        EXPECT_TRUE(line["err"].get<std::string>().starts_with("invalid request line"));
    }
    // An unknown option, unlike a bad request line, ends the program with status 2.
    auto bad = run_process(testing_support::bin_dir() / "sorrel-invoke", {"--bogus"}, "");
    EXPECT_EQ(bad.exit_status, 2);
}

TEST(Driver, HasNoneOfTheShellsOwnCommands) {
    TempDir dir;
    // These names belong to the window shell's plugins. The headless driver answers "not found"
    // for them, with or without arguments, and not the access text.
    auto result = run_driver(
        {"--data-dir", dir.path()},
        {cmd("plugin:app|version"), cmd("plugin:path|resolve_directory", {{"directory", 1}})});
    auto lines = json_lines(result);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Json{{"err", "Command plugin:app|version not found"}}));
    EXPECT_EQ(lines[1], (Json{{"err", "Command plugin:path|resolve_directory not found"}}));
}

// Argument text nesting deeper than 128 levels is refused as it is read,
// before any record is decoded, and the driver goes on answering.
TEST(Driver, ArgumentsNestedBeyond128LevelsAreRefusedAsText) {
    TempDir dir;
    std::string input;
    // 128 is the deepest nesting accepted and 129 the first refused, which pins the limit from
    // both sides. 5000 shows that far deeper text gets the same refusal and does not exhaust the
    // stack.
    for (int depth : {128, 129, 5000})
        input += R"({"cmd":"install_app_menus","args":)" + nested_menus(depth) + "}\n";
    // The line break is a separate ordinary literal because a raw string would keep the backslash
    // and the n as two characters.
    input += R"({"cmd":"os_user_name"})"
             "\n";
    auto result = run_process(testing_support::bin_dir() / "sorrel-invoke",
                              {"--data-dir", dir.path()}, input);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    auto lines = json_lines(result);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (Json{{"ok", nullptr}}));
    // Only the start of the text is compared, since the column at the end depends on how long the
    // generated menu text is.
    for (int i : {1, 2}) {
        ASSERT_TRUE(lines[i].contains("err")) << lines[i];
        EXPECT_TRUE(lines[i]["err"].get<std::string>().starts_with(
            "invalid JSON arguments: recursion limit exceeded at line 1 column "))
            << lines[i];
    }
    // An answer to the plain request after the two refusals proves that the driver kept running.
    EXPECT_TRUE(lines[3].contains("ok")) << lines[3];
}

// A key given twice in the argument text meets the rule of the record that
// holds it: most records refuse it, naming the key; a session tab refuses
// only a second "entry" and lets any other repeat replace the earlier value
// in the earlier place; the argument object and the menu records, which
// state no rule, take the later value.
TEST(Driver, RepeatedArgumentKeysFollowEachRecordsRule) {
    TempDir dir;
    // One session serves all the cases, so their order matters: take_last_session reads what the
    // case before it wrote, and read_recent_documents reads the list written just before it.
    testing_support::DriverSession driver({"--data-dir", dir.path()});
    const Json kTab = "brindle-cloud://a/b/x";
    // Requests are kept as text because a Json object holds one value per key, so a repeated key
    // would be lost before it reached the driver. The two install_app_menus cases differ only in
    // order: id 5 then "m" passes because the later value is the one checked, while "m" then 5
    // fails on its type.
    struct Case {
        std::string line;
        Json answer;
    } cases[] = {
        {R"({"cmd":"write_last_session","args":{"tabs":[
            {"entry":"brindle-cloud://a/b/x","title":"one","pinned":true,"title":"two"}]}})",
         Json{{"ok", nullptr}}},
        {R"({"cmd":"take_last_session"})",
         Json{{"ok", Json::array({Json{{"entry", kTab}, {"title", "two"}, {"pinned", true}}})}}},
        {R"({"cmd":"write_last_session","args":{"tabs":[
            {"entry":"brindle-cloud://a/b/x","title":"one","entry":"brindle-cloud://a/b/y"}]}})",
         Json{{"err",
               "invalid args `tabs` for command `write_last_session`: "
               "duplicate field `entry`"}}},
        {R"({"cmd":"write_quick_correct","args":{"settings":
            {"enabled":true,"entries":[],"enabled":false}}})",
         Json{{"err",
               "invalid args `settings` for command `write_quick_correct`: "
               "duplicate field `enabled`"}}},
        {R"({"cmd":"write_quick_correct","args":{"settings":
            {"enabled":true,"entries":[{"wrong":"a","right":"b","right":"c"}]}}})",
         Json{{"err",
               "invalid args `settings` for command `write_quick_correct`: "
               "duplicate field `right`"}}},
        {R"({"cmd":"rename_user_template","args":{
            "from":{"category":"c","name":"a","category":"d"},"to":{"category":"c","name":"b"}}})",
         Json{{"err",
               "invalid args `from` for command `rename_user_template`: "
               "duplicate field `category`"}}},
        {R"({"cmd":"write_recent_documents","args":
            {"paths":["brindle-cloud://a/b/1"],"paths":["brindle-cloud://a/b/2"]}})",
         Json{{"ok", nullptr}}},
        {R"({"cmd":"read_recent_documents"})",
         Json{{"ok", Json::array({"brindle-cloud://a/b/2"})}}},
        {R"({"cmd":"install_app_menus","args":{"menus":[{"id":5,"label":"M","items":[],"id":"m"}]}})",
         Json{{"ok", nullptr}}},
        {R"({"cmd":"install_app_menus","args":{"menus":[{"id":"m","label":"M","items":[],"id":5}]}})",
         Json{{"err",
               "invalid args `menus` for command `install_app_menus`: "
               "invalid type: integer `5`, expected a string"}}},
    };
    for (const Case& c : cases) {
        // The cases are const, so the line breaks are removed from a copy. They stand between JSON
        // tokens and not inside strings, so the meaning of the request does not change.
        std::string line = c.line;
        // One request per line.
        std::erase(line, '\n');
        EXPECT_EQ(driver.call_line(line), c.answer) << c.line;
    }
}
