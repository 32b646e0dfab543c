// The menu bar of the window program as a person meets it: the page installs
// its menus, choices come back to the page as "app-menu-command", and the
// Edit shortcuts go to the page or to a GTK text field by where the focus is,
// and do nothing at all in the page when the page disabled their items.
// Keys and clicks are real X input (xdotool) on a desktop of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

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
using window_testing::page_value;
using window_testing::Program;
using window_testing::Session;

constexpr const char* kTitle = "벨록 에디터";

const char* kMenus = R"([
  {"id": "file", "label": "파일", "items": [
    {"type": "command", "id": "file/file.new", "label": "새 문서", "accelerator": "CmdOrCtrl+N"},
    {"type": "separator"},
    {"type": "checkbox", "id": "file/file.ruler", "label": "눈금자", "checked": true}]},
  {"id": "edit", "label": "편집", "items": [
    {"type": "command", "id": "edit/edit.undo", "label": "실행 취소", "accelerator": "CmdOrCtrl+Z"},
    {"type": "separator"},
    {"type": "command", "id": "edit/edit.cut", "label": "잘라내기", "accelerator": "CmdOrCtrl+X"},
    {"type": "command", "id": "edit/edit.copy", "label": "복사", "accelerator": "CmdOrCtrl+C"},
    {"type": "command", "id": "edit/edit.paste", "label": "붙여넣기", "accelerator": "CmdOrCtrl+V"},
    {"type": "command", "id": "edit/edit.select-all", "label": "모두 선택", "accelerator": "CmdOrCtrl+A"}]}
])";

class MenuProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(program.page_ready()) << program.log();
        window_testing::XClient x(session.x.display());
        ASSERT_TRUE(eventually([&] {
            window = x.find(kTitle).value_or(0);
            return window && x.viewable(window);
        }));
        // The page listens for menu choices, then installs its menus.
        ASSERT_EQ(page_value(program, std::string(R"(
            window.menuEvents = [];
            await __sorrel.listen('app-menu-command', (e) => menuEvents.push(e.payload));
            await __sorrel.invoke('install_app_menus', {menus: )") +
                                          kMenus + R"(, optionsAccelerator: 'CmdOrCtrl+,'});
            return true;)"),
                  Json(true));
    }

    // Real X input to the test's display.
    void xdotool(const std::vector<std::string>& args) {
        auto r = testing_support::run_process("/usr/bin/xdotool", args, "", 30s,
                                              {"DISPLAY=" + session.x.display()});
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    void focus_page() {
        xdotool({"windowfocus", "--sync", std::to_string(window)});
        xdotool({"mousemove", "--window", std::to_string(window), "640", "500", "click", "1"});
    }
    Json events() { return page_value(program, "return menuEvents;"); }
    bool event_arrives(const std::string& id) {
        return eventually(
            [&] {
                for (const auto& e : events())
                    if (e == Json{{"id", id}}) return true;
                return false;
            },
            20s);
    }

    TempDir home;
    Session session{home.path()};
    Program program{session, {}};
    unsigned long window = 0;
};

std::vector<std::string> titles(const Json& bar) {
    std::vector<std::string> out;
    for (const auto& entry : bar) out.push_back(entry["label"]);
    return out;
}

}  // namespace

TEST_F(MenuProgram, InstallingTwiceGivesTheSameBarAndChoicesReachThePage) {
    Json first = program.menu();
    EXPECT_EQ(titles(first), (std::vector<std::string>{kTitle, "파일", "편집", "윈도우"}));
    page_value(program, std::string("await __sorrel.invoke('install_app_menus', {menus: ") +
                            kMenus + ", optionsAccelerator: 'CmdOrCtrl+,'}); return true;");
    EXPECT_EQ(program.menu(), first);

    // States by id, as the page keeps them current.
    page_value(program, R"(await __sorrel.invoke('set_app_menu_states', {states: [
        {id: 'file/file.new', enabled: false, label: '새 문서 (잠김)'},
        {id: 'file/file.ruler', enabled: true, checked: false}]}); return true;)");
    Json file = program.menu()[1]["items"];
    EXPECT_EQ(file[0]["label"], "새 문서 (잠김)");
    EXPECT_EQ(file[0]["enabled"], false);
    EXPECT_EQ(file[2]["checked"], false);

    // F10 opens the application menu; the second item is the bug report.
    focus_page();
    xdotool({"key", "--delay", "200", "F10", "Down", "Down", "Return"});
    EXPECT_TRUE(event_arrives("file.bug-report")) << events() << program.log();
    // The page's own shortcut for the preferences item.
    xdotool({"key", "ctrl+comma"});
    EXPECT_TRUE(event_arrives("tool.options")) << events();
}

TEST_F(MenuProgram, CopyInThePageIsThePagesAndPasteInAFieldIsTheFields) {
    focus_page();
    xdotool({"key", "ctrl+c"});
    ASSERT_TRUE(event_arrives("edit/edit.copy")) << events() << program.log();

    // A GTK text field: the save panel's name. The clipboard holds a name; the
    // field takes it natively and the page hears nothing of it.
    auto shown = [&] {
        auto r = testing_support::run_process("/usr/bin/xdotool",
                                              {"search", "--onlyvisible", "--name", ""}, "", 30s,
                                              {"DISPLAY=" + session.x.display()});
        return std::set<std::string>(r.lines.begin(), r.lines.end());
    };
    const auto before_panel = shown();
    page_value(
        program,
        R"(await __sorrel.invoke('plugin:clipboard-manager|write_text', {text: '붙여넣은 이름'});
        window.saved = null;
        __sorrel.invoke('pick_save_path', {defaultName: '문서.hwp', filters: [['한글 문서', 'hwp']],
                                           popup: false, selected: 'hwp'})
            .then((r) => { window.saved = r; });
        return true;)");
    // The panel is a window of its own. With no window manager on this
    // desktop, the test gives it the keyboard as a click on it would.
    window_testing::XClient x(session.x.display());
    std::string panel;
    ASSERT_TRUE(eventually([&] {
        int area = 0;
        for (const auto& id : shown()) {
            if (before_panel.contains(id)) continue;
            auto g = x.geometry(std::stoul(id));
            if (g.width * g.height > area) area = g.width * g.height, panel = id;
        }
        return area > 0;
    })) << program.log();
    xdotool({"windowfocus", "--sync", panel});
    std::size_t before = events().size();
    xdotool({"key", "--delay", "200", "ctrl+a", "ctrl+v", "Return"});
    Json saved;
    ASSERT_TRUE(eventually([&] {
        saved = page_value(program, "return window.saved;");
        return !saved.is_null();
    })) << program.log();
    EXPECT_EQ(std::filesystem::path(saved["path"].get<std::string>()).filename(),
              "붙여넣은 이름.hwp")
        << saved;
    EXPECT_EQ(events().size(), before) << events();
}

TEST_F(MenuProgram, AnEditKeyThePageDisabledDoesNothingInThePage) {
    // The stand-in page's text area holds typed text, so there is an edit to
    // undo; each case then selects what its command would act on.
    struct Case {
        const char* key;
        const char* id;
        int start, end;  // the selection the key meets
    };
    const Case cases[] = {
        {"ctrl+v", "edit/edit.paste", 2, 2},
        {"ctrl+x", "edit/edit.cut", 0, 8},
        {"ctrl+a", "edit/edit.select-all", 2, 2},
        {"ctrl+z", "edit/edit.undo", 2, 2},
    };
    focus_page();
    page_value(program, R"(
        window.keys = [];
        for (const type of ['keydown', 'keyup'])
            document.addEventListener(type, (e) => keys.push(e.type + ':' + e.key), true);
        await __sorrel.invoke('plugin:clipboard-manager|write_text', {text: '붙여넣을 글'});
        return true;)");
    // The text area as it stands: its text and selection.
    auto field = [&] {
        return page_value(program, R"(const t = document.getElementById('doc-text');
            return [t.value, t.selectionStart, t.selectionEnd, document.activeElement === t];)");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        page_value(program, R"(const t = document.getElementById('doc-text');
            t.value = '가나다 abc'; t.focus(); t.setSelectionRange(3, 3); return true;)");
        xdotool({"type", "q"});
        ASSERT_TRUE(eventually([&] { return field()[0] == "가나다q abc"; })) << field();
        page_value(program, "document.getElementById('doc-text').setSelectionRange(" +
                                std::to_string(c.start) + ", " + std::to_string(c.end) + R"();
            keys = [];
            await __sorrel.invoke('set_app_menu_states', {states: [{id: ')" +
                                c.id + R"(', enabled: false}]});
            return true;)");
        const Json before = field();
        const std::size_t heard = events().size();

        // The Shift press after it shows that the page has had its keys.
        xdotool({"key", "--delay", "100", c.key, "shift"});
        ASSERT_TRUE(eventually([&] {
            for (const auto& k : page_value(program, "return keys;"))
                if (k == "keyup:Shift") return true;
            return false;
        })) << page_value(program, "return keys;");
        EXPECT_EQ(field(), before);
        const std::string letter(1, c.key[std::strlen(c.key) - 1]);
        for (const auto& k : page_value(program, "return keys;")) {
            EXPECT_NE(k, "keydown:" + letter);
            EXPECT_NE(k, "keyup:" + letter);
        }
        EXPECT_EQ(events().size(), heard) << events();
        EXPECT_EQ(page_value(program,
                             "return await __sorrel.invoke('plugin:clipboard-manager|read_text');"),
                  "붙여넣을 글");

        // Enabled again, the same key is the page's command.
        page_value(program,
                   std::string("await __sorrel.invoke('set_app_menu_states', {states: [{id: '") +
                       c.id + "', enabled: true}]}); return true;");
        xdotool({"key", c.key});
        EXPECT_TRUE(event_arrives(c.id)) << events() << program.log();
    }
}
