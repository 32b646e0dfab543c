// The shell's own commands ("plugin:…") that the page may call, through the
// window program on a desktop of the test's own: the window and web view
// queries, the clipboard, message dialogs, the user's folders, and the
// facilities that answer "not found".
#include <gtest/gtest.h>

#include <set>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/page.hpp"
#include "window/program.hpp"

namespace {

using namespace std::chrono_literals;
using core::Json;
using testing_support::TempDir;
using window_testing::eventually;
using window_testing::Program;
using window_testing::Session;

// The call's outcome as the page sees it: {"ok": value} or {"err": value}.
Json call(Program& program, const std::string& command, const Json& args = Json::object()) {
    // Name and arguments go into the script as dumped JSON, which JavaScript reads as literals, so
    // quotes and Korean text need no escaping by hand. A refusal becomes an ordinary value under
    // err, and tests compare it like any other answer.
    return window_testing::page_value(
        program, "const r = await __sorrel.request(" + Json(command).dump() + ", " + args.dump() +
                     "); return r.ok ? {ok: r.value} : {err: r.value};");
}

// GoogleTest builds a new fixture for each test, so the tests share no clipboard, windows or home
// folder and may run in any order.
class Facilities : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(program.page_ready()) << program.log(); }

    std::vector<std::string> shown() {
        auto r = testing_support::run_process("/usr/bin/xdotool",
                                              {"search", "--onlyvisible", "--name", ""}, "", 30s,
                                              {"DISPLAY=" + session.x.display()});
        return r.lines;
    }
    void xdotool(const std::vector<std::string>& args) {
        auto r = testing_support::run_process("/usr/bin/xdotool", args, "", 30s,
                                              {"DISPLAY=" + session.x.display()});
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }

    // Order matters: the session is built on the folder and the program on the session.
    // Destruction runs backwards, so the program goes before its desktop, and the desktop before
    // its folder.
    TempDir home;
    Session session{home.path()};
    Program program{session, {}};
};

const Json kMain = {{"label", "main"}};

// Objects that crossed the page compare as plain objects: key order is the
// page's business.
nlohmann::json plain(const Json& value) {
    // A plain nlohmann::json object keeps its keys sorted, so after the round trip
    // {"width":1,"height":2} equals {"height":2,"width":1}. Arrays must still match in order.
    return nlohmann::json::parse(value.dump());
}

}  // namespace

TEST_F(Facilities, WindowAndWebviewQueries) {
    EXPECT_EQ(call(program, "plugin:window|get_all_windows"), (Json{{"ok", {"main"}}}));
    EXPECT_EQ(call(program, "plugin:window|title", kMain), (Json{{"ok", "벨록 에디터"}}));
    EXPECT_EQ(call(program, "plugin:window|scale_factor", kMain), (Json{{"ok", 1.0}}));
    EXPECT_EQ(call(program, "plugin:window|is_visible", kMain), (Json{{"ok", true}}));
    EXPECT_EQ(call(program, "plugin:window|is_minimized", kMain), (Json{{"ok", false}}));
    EXPECT_EQ(call(program, "plugin:window|is_resizable", kMain), (Json{{"ok", true}}));
    EXPECT_EQ(call(program, "plugin:window|theme", kMain), (Json{{"ok", "light"}}));
    // The program's own account of its window, read once: the sizes asked for below, the web
    // view's included, are measured against it.
    Json state = program.window();
    EXPECT_EQ(plain(call(program, "plugin:window|inner_size", kMain)),
              plain(Json{{"ok", {{"width", state["width"]}, {"height", state["height"]}}}}));
    Json monitors = call(program, "plugin:window|available_monitors", kMain);
    ASSERT_EQ(monitors["ok"].size(), 1u) << monitors;
    EXPECT_EQ(plain(monitors["ok"][0]["size"]), plain(Json{{"width", 1920}, {"height", 1080}}));
    EXPECT_EQ(monitors["ok"][0]["scaleFactor"], 1.0);
    EXPECT_EQ(plain(call(program, "plugin:window|current_monitor", kMain)["ok"]),
              plain(monitors["ok"][0]));
    // 5000 lies right of the 1920 pixels the single monitor spans, and a point on no monitor is a
    // null answer, not an error.
    EXPECT_EQ(call(program, "plugin:window|monitor_from_point",
                   {{"label", "main"}, {"x", 5000}, {"y", 5}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(call(program, "plugin:window|title", {{"label", "other"}}),
              (Json{{"err", "window not found"}}));
    EXPECT_EQ(call(program, "plugin:window|activity_name", kMain),
              (Json{{"err", "this command is only available on mobile platforms"}}));

    EXPECT_EQ(plain(call(program, "plugin:webview|get_all_webviews")),
              plain(Json{{"ok", {{{"windowLabel", "main"}, {"label", "main"}}}}}));
    // The page starts below the menu bar and spans the window's width.
    Json at = call(program, "plugin:webview|webview_position", kMain)["ok"];
    Json size = call(program, "plugin:webview|webview_size", kMain)["ok"];
    EXPECT_EQ(at["x"], 0);
    EXPECT_GT(at["y"].get<int>(), 0);
    EXPECT_EQ(size["width"], state["width"]);
    // Bar and view together fill the height: with a bar of 30 in a window of 800, the view must
    // report 770. The bar's own height is left open.
    EXPECT_EQ(at["y"].get<int>() + size["height"].get<int>(), state["height"].get<int>());
}

TEST_F(Facilities, ClipboardTextAndHtml) {
    // Has to come before the first write: it relies on the new desktop's clipboard holding
    // nothing.
    EXPECT_EQ(call(program, "plugin:clipboard-manager|read_text"),
              (Json{{"err",
                     "The clipboard contents were not available in the requested format or the "
                     "clipboard is empty."}}));
    EXPECT_EQ(call(program, "plugin:clipboard-manager|write_text", {{"text", "한글 본문"}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(call(program, "plugin:clipboard-manager|read_text"), (Json{{"ok", "한글 본문"}}));
    // One write offers two forms. The next read_text must give the altText, without tags, while
    // the HTML stays available to a client that asks for it.
    EXPECT_EQ(call(program, "plugin:clipboard-manager|write_html",
                   {{"html", "<b>굵게</b>"}, {"altText", "굵게"}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(call(program, "plugin:clipboard-manager|read_text"), (Json{{"ok", "굵게"}}));
    // Another X client sees the HTML as HTML.
    auto html = testing_support::run_process("/usr/bin/xclip",
                                             {"-o", "-selection", "clipboard", "-t", "text/html"},
                                             "", 30s, {"DISPLAY=" + session.x.display()});
    EXPECT_EQ(html.lines, std::vector<std::string>{"<b>굵게</b>"}) << html.err;
}

TEST_F(Facilities, MessageDialogsAnswerTheChosenButton) {
    struct Case {
        Json args;
        std::string key;
        Json answer;
    };
    // A stock button answers with its name, a custom one with its label: 확인 comes back, not Ok.
    // Escape picks the refusing button of YesNo, Return the accepting one of the others.
    const Case cases[] = {
        {{{"message", "저장할까요?"}, {"buttons", "YesNo"}}, "Escape", "No"},
        {{{"message", "지울 수 없습니다"}, {"kind", "error"}, {"buttons", {{"OkCustom", "확인"}}}},
         "Return",
         "확인"},
        {{{"message", "계속"}, {"okButtonLabel", "좋아요"}}, "Return", "좋아요"},
    };
    for (const auto& c : cases) {
        // Taken before the request, so that an id missing from this set can be put down to the
        // dialog.
        auto before = shown();
        std::set<std::string> known(before.begin(), before.end());
        // The script returns without awaiting the request, since the dialog stays open until a key
        // is pressed further down. Clearing window.answer first keeps the previous case's answer
        // from passing for this one's.
        ASSERT_EQ(program.eval(
                      "window.answer = undefined; __sorrel.request('plugin:dialog|message', " +
                      c.args.dump() + ").then((r) => { window.answer = r.value; }); return true;"),
                  Json(true));
        std::string dialog;
        ASSERT_TRUE(eventually([&] {
            for (const auto& id : shown())
                if (!known.contains(id)) dialog = id;
            return !dialog.empty();
        })) << program.log();
        // No window manager here: the test gives the dialog the keyboard.
        xdotool({"windowfocus", "--sync", dialog});
        // No window is named, so the key goes to whichever has the focus; the --sync above waits
        // for the dialog to get it.
        xdotool({"key", c.key});
        Json answer;
        ASSERT_TRUE(eventually([&] {
            // An undefined answer becomes null, and so does a failed eval: both mean "not yet",
            // and the poll goes on.
            answer = program.eval("return window.answer ?? null;").value_or(Json());
            return !answer.is_null();
        })) << c.args;
        EXPECT_EQ(answer, c.answer) << c.args;
    }
    // Bad arguments are answered before any button is chosen, so this call can await its result
    // without a key press.
    EXPECT_EQ(call(program, "plugin:dialog|message", {{"message", "x"}, {"kind", "question"}}),
              (Json{{"err",
                     "invalid args `kind` for command `plugin:dialog|message`: unknown "
                     "variant `question`, expected one of `info`, `warning`, `error`"}}));
    EXPECT_EQ(call(program, "plugin:dialog|message", {{"message", "x"}, {"buttons", "Maybe"}}),
              (Json{{"err",
                     "invalid args `buttons` for command `plugin:dialog|message`: invalid value: "
                     "string \"Maybe\", expected one of `Ok`, `OkCancel`, `YesNo`, "
                     "`YesNoCancel`, `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`"}}));
}

TEST_F(Facilities, FoldersAndTheFacilitiesThatAreNotServed) {
    EXPECT_EQ(call(program, "plugin:path|resolve_directory", {{"directory", 14}}),
              (Json{{"ok", session.data_dir().string()}}));
    // The parts make /a/b/../c, and the .. takes b away. The test creates none of these folders,
    // so the paths need not exist.
    EXPECT_EQ(call(program, "plugin:path|join", {{"paths", {"/a", "b", "../c"}}}),
              (Json{{"ok", "/a/c"}}));
    // Granted by the access tables, served by nobody.
    for (const char* name :
         {"plugin:image|new", "plugin:menu|new", "plugin:tray|new", "plugin:resources|close"})
        EXPECT_EQ(call(program, name),
                  (Json{{"err", std::string("Command ") + name + " not found"}}));
    // Not granted at all.
    EXPECT_EQ(call(program, "plugin:window|close", kMain),
              (Json{{"err", "Command plugin:window|close not allowed by ACL"}}));
}
