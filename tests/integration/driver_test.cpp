// The headless driver runs the real command road: these tests drive it as a
// separate process, as reviewers and later tests do.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

using core::Json;
using testing_support::json_lines;
using testing_support::run_driver;
using testing_support::run_process;
using testing_support::TempDir;

namespace {
Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}
}  // namespace

TEST(Driver, DecodingAndAccessTexts) {
    TempDir dir;
    auto result = run_driver({"--data-dir", dir.path()},
                             {
                                 cmd("set_close_guard", {{"confirmationRequired", true}, {"reopenTabs", false}}),
                                 cmd("set_close_guard", {{"confirmationRequired", true},
                                                         {"pendingUpload", 1},
                                                         {"reopenTabs", false}}),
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
    EXPECT_EQ(lines[0], (Json{{"err", "invalid args `pendingUpload` for command `set_close_guard`: "
                                      "command set_close_guard missing required key pendingUpload"}}));
    EXPECT_EQ(lines[1], (Json{{"err", "invalid args `pendingUpload` for command `set_close_guard`: "
                                      "invalid type: integer `1`, expected a boolean"}}));
    EXPECT_EQ(lines[2], (Json{{"err", "Command Set_close_guard not allowed by ACL"}}));
    EXPECT_EQ(lines[3], (Json{{"err", "Command set_close_guard  not allowed by ACL"}}));
    EXPECT_EQ(lines[4], (Json{{"err", "Command app_store_update not found"}}));
    EXPECT_EQ(lines[5], (Json{{"err", "Command no_such_command not allowed by ACL"}}));
    EXPECT_EQ(lines[6], (Json{{"ok", nullptr}}));
    EXPECT_EQ(lines[7], (Json{{"ok", nullptr}}));
}

TEST(Driver, OsUserNameEqualsIdUn) {
    TempDir dir;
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
    auto result = run_driver({"--data-dir", dir.path()},
                             {cmd("set_close_guard", {{"confirmationRequired", true},
                                                      {"pendingUpload", false},
                                                      {"reopenTabs", false}}),
                              cmd("close_request_seen"), cmd("quit_cancelled"), cmd("quit_app")});
    EXPECT_EQ(result.exit_status, 0);
    auto lines = json_lines(result);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_EQ(line, (Json{{"ok", nullptr}}));
}

TEST(Driver, BadLinesAndOptions) {
    TempDir dir;
    auto result = testing_support::run_process(
        testing_support::bin_dir() / "sorrel-invoke", {"--data-dir", dir.path()},
        "not json\n{\"args\":{}}\n{\"cmd\":\"os_user_name\",\"body\":\"%%%\"}\n");
    auto lines = json_lines(result);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        ASSERT_TRUE(line.contains("err")) << line;
        EXPECT_TRUE(line["err"].get<std::string>().starts_with("invalid request line"));
    }
    auto bad = run_process(testing_support::bin_dir() / "sorrel-invoke", {"--bogus"}, "");
    EXPECT_EQ(bad.exit_status, 2);
}

TEST(Driver, HasNoneOfTheShellsOwnCommands) {
    TempDir dir;
    auto result = run_driver(
        {"--data-dir", dir.path()},
        {cmd("plugin:app|version"), cmd("plugin:path|resolve_directory", {{"directory", 1}})});
    auto lines = json_lines(result);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Json{{"err", "Command plugin:app|version not found"}}));
    EXPECT_EQ(lines[1], (Json{{"err", "Command plugin:path|resolve_directory not found"}}));
}
