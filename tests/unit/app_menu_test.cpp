/*
 * Checks how shortcut texts are parsed and how the menu commands turn JSON into menus and item
 * states. The command tests take a command from the registry and run its body directly, with a
 * recording bar in place of a real one. Arguments are decoded first, and only a complete
 * description reaches the bar, whose own result then becomes the answer. The bar is looked up
 * through a callback at each call and may be absent, which counts as success. An installation that
 * a bar accepted is also what updates the device import flag.
 */
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include "app_menu/accelerator.hpp"
#include "app_menu/menus.hpp"

using app_menu::Accelerator;
using core::Json;

// After the key, the three flags are control, shift and alt. `CmdOrCtrl`, `CommandOrControl`,
// `Cmd`, `Ctrl` and `Super` all set the first, and `Option` sets the last. Modifier words ignore
// case, a letter gives the lower-case key even with shift, and a key alone such as `F11` is
// enough.
TEST(Accelerator, Syntax) {
    struct Case {
        std::string_view text;
        std::optional<Accelerator> want;
    };
    // The refused rows lack a key, name an unknown modifier, or name a key outside the table:
    // function keys run from `F1` to `F24`. `+` is purely a separator, so `Ctrl++` has no key.
    const Case cases[] = {
        {"CmdOrCtrl+S", Accelerator{GDK_KEY_s, true, false, false}},
        {"cmdorctrl+shift+z", Accelerator{GDK_KEY_z, true, true, false}},
        {"CommandOrControl+,", Accelerator{GDK_KEY_comma, true, false, false}},
        {"Cmd+C", Accelerator{GDK_KEY_c, true, false, false}},
        {"Ctrl+Alt+Delete", Accelerator{GDK_KEY_Delete, true, false, true}},
        {"Option+KeyA", Accelerator{GDK_KEY_a, false, false, true}},
        {"Shift+Digit1", Accelerator{GDK_KEY_1, false, true, false}},
        {"F11", Accelerator{GDK_KEY_F11, false, false, false}},
        {"Super+F24", Accelerator{GDK_KEY_F24, true, false, false}},
        {"Ctrl+ArrowUp", Accelerator{GDK_KEY_Up, true, false, false}},
        {"Ctrl+Numpad7", Accelerator{GDK_KEY_KP_7, true, false, false}},
        {"Ctrl+Esc", Accelerator{GDK_KEY_Escape, true, false, false}},
        {"Ctrl+=", Accelerator{GDK_KEY_equal, true, false, false}},
        {"", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Ctrl++", std::nullopt},
        {"Hyper+K", std::nullopt},
        {"Ctrl+F25", std::nullopt},
        {"Ctrl+F0", std::nullopt},
        {"Ctrl+Shift", std::nullopt},
        {"Ctrl+가", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_menu::parse_accelerator(c.text), c.want) << c.text;
}

namespace {

// A menu bar that records what the commands hand it.
class RecordingBar final : public app_menu::Bar {
  public:
    // Records before answering, so even an installation that is about to be refused leaves its
    // menus here. Empty `menus` after a call with a non-empty description therefore means the bar
    // was not reached.
    core::Status install(const std::vector<app_menu::AppMenu>& m,
                         const std::optional<std::string>& accelerator) override {
        menus = m;
        options_accelerator = accelerator;
        return answer();
    }
    core::Status set_states(const std::vector<app_menu::MenuState>& s) override {
        states = s;
        return answer();
    }
    // One setting decides both calls: with `failure` set they fail with that text, otherwise they
    // succeed.
    core::Status answer() const {
        if (failure) return core::fail(*failure);
        return {};
    }
    std::vector<app_menu::AppMenu> menus;
    std::optional<std::string> options_accelerator;
    std::vector<app_menu::MenuState> states;
    std::optional<std::string> failure;
};

class MenuCommands : public ::testing::Test {
  protected:
    // Runs the command on the test's own thread, without a dispatcher. The responder writes into
    // the local `answer` by reference, so the answer has to arrive before this returns; that is
    // why the command must be registered as `sync`.
    ipc::Answer call(const std::string& name, Json args) {
        ipc::Answer answer;
        ipc::Request request;
        request.name = name;
        request.payload = std::move(args);
        request.responder = ipc::Responder([&](ipc::Answer a) { answer = std::move(a); });
        const auto* command = registry.find(name);
        EXPECT_TRUE(command);
        EXPECT_EQ(command->runs, ipc::Runs::sync);
        request.responder.answer(command->body(request));
        return answer;
    }
    // The placeholder lets an unexpected success show up as a plain text mismatch, where reading a
    // string out of a null answer would throw.
    std::string error_of(const ipc::Answer& a) {
        return a.is_error() ? a.json.get<std::string>() : "<ok>";
    }

    RecordingBar bar;
    // A pointer apart from `bar`, so that a test can take the bar away after the commands are
    // registered. The callback given in `SetUp` reads it anew at each call.
    app_menu::Bar* current = &bar;
    ipc::Registry registry;
    app_menu::DeviceImport device_import;
    void SetUp() override {
        app_menu::register_commands(
            registry, [this] { return current; }, device_import);
    }
};

// The fixed start of a decoding error; each case adds only its reason.
const char* kInstall = "invalid args `menus` for command `install_app_menus`: ";

}  // namespace

TEST_F(MenuCommands, DescriptionsDecodeEveryItemKind) {
    // Besides the four item kinds, this holds input that must be tolerated: an unknown key
    // `extra`, and a separator whose label is a number, which passes because a separator's other
    // fields are not decoded.
    Json menus =
        Json::array({{{"id", "file"},
                      {"label", "파일"},
                      {"extra", 1},
                      {"items",
                       {{{"type", "command"},
                         {"id", "file/file.new"},
                         {"label", "새 문서"},
                         {"accelerator", "CmdOrCtrl+N"}},
                        {{"type", "separator"}, {"id", "ignored"}, {"label", 5}},
                        {{"type", "checkbox"},
                         {"id", "file/file.ruler"},
                         {"label", "눈금자"},
                         {"checked", true},
                         {"accelerator", nullptr}},
                        {{"type", "submenu"},
                         {"id", "file/recent"},
                         {"label", "최근"},
                         {"disabled", true},
                         {"items",
                          {{{"type", "command"},
                            {"id", "file/recent.1"},
                            {"label", "a.hwp"},
                            {"disabled", false}}}}}}}},
                     // The array form of a record: its field values in declaration order.
                     {"edit", "편집", {{"command", "edit/edit.copy", "복사", "Ctrl+C", true}}}});
    auto answer =
        call("install_app_menus", {{"menus", menus}, {"optionsAccelerator", "CmdOrCtrl+,"}});
    ASSERT_FALSE(answer.is_error()) << answer.json;
    ASSERT_EQ(bar.menus.size(), 2u);
    const auto& file = bar.menus[0];
    EXPECT_EQ(file.label, "파일");
    ASSERT_EQ(file.items.size(), 4u);
    auto command = std::get<app_menu::CommandItem>(file.items[0]);
    // The shortcut is handed on as text, not in parsed form.
    EXPECT_EQ(command.accelerator, "CmdOrCtrl+N");
    // `disabled` was left out of this item and defaults to false.
    EXPECT_FALSE(command.disabled);
    EXPECT_TRUE(std::holds_alternative<app_menu::SeparatorItem>(file.items[1]));
    auto check = std::get<app_menu::CheckboxItem>(file.items[2]);
    EXPECT_TRUE(check.checked);
    // A null shortcut means none. `disabled` and `checked` are stricter: they may be left out, but
    // null is an error.
    EXPECT_EQ(check.accelerator, std::nullopt);
    auto sub = std::get<app_menu::SubmenuItem>(file.items[3]);
    EXPECT_TRUE(sub.disabled);
    ASSERT_EQ(sub.items.size(), 1u);
    // This item came in the array form, where the kind comes first, followed by id, label,
    // shortcut and the disabled flag.
    auto copy = std::get<app_menu::CommandItem>(bar.menus[1].items[0]);
    EXPECT_EQ(copy.id, "edit/edit.copy");
    EXPECT_TRUE(copy.disabled);
    EXPECT_EQ(bar.options_accelerator, "CmdOrCtrl+,");
}

TEST_F(MenuCommands, MalformedDescriptionsFailBeforeTheBarIsTouched) {
    struct Case {
        Json menus;
        std::string reason;
    };
    // Wraps one item in an otherwise valid menu, so the reason can only come from that item.
    auto menu = [](Json item) {
        return Json::array({{{"id", "m"}, {"label", "M"}, {"items", {item}}}});
    };
    const Case cases[] = {
        {menu({{"type", "radio"}, {"id", "x"}, {"label", "X"}}),
         "unknown variant `radio`, expected one of `command`, `separator`, `checkbox`, `submenu`"},
        {menu({{"id", "x"}, {"label", "X"}}), "missing field `type`"},
        {menu({{"type", "command"}, {"id", "x"}}), "missing field `label`"},
        {menu({{"type", "command"}, {"id", "x"}, {"label", "X"}, {"disabled", nullptr}}),
         "invalid type: null, expected a boolean"},
        {menu({{"type", "checkbox"}, {"id", "x"}, {"label", "X"}, {"checked", nullptr}}),
         "invalid type: null, expected a boolean"},
        {menu({{"type", "command"}, {"id", nullptr}, {"label", "X"}}),
         "invalid type: null, expected a string"},
        {menu({{"type", "submenu"}, {"id", "s"}, {"label", "S"}, {"items", nullptr}}),
         "invalid type: null, expected a sequence"},
        {menu({{"type", 3}}), "invalid type: integer `3`, expected variant identifier"},
        // Entries are taken as written; missing fields are named afterwards.
        {menu({{"type", "command"}, {"label", 7}}), "invalid type: integer `7`, expected a string"},
        {Json::array({{{"label", "M"}, {"items", Json::array()}}}), "missing field `id`"},
        {Json::array({{"m", "M"}}), "invalid length 2, expected struct AppMenu with 3 elements"},
        {Json::array({{"m", "M", Json::array(), 1}}),
         "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        // The bar is shared by the cases. Clearing it keeps one failing case from failing those
        // after it.
        bar.menus.clear();
        auto answer = call("install_app_menus", {{"menus", c.menus}});
        EXPECT_EQ(error_of(answer), kInstall + c.reason) << c.menus;
        EXPECT_TRUE(bar.menus.empty());
    }
    // Here the whole argument is absent, and the reason names the command and the key instead of a
    // field.
    EXPECT_EQ(error_of(call("install_app_menus", Json::object())),
              "invalid args `menus` for command `install_app_menus`: command install_app_menus "
              "missing required key menus");
}

// `enabled` is required and must be a boolean, while `label` and `checked` may be missing or null,
// both of which read as no value. The third state uses the array form: id, a null label, then the
// two booleans.
TEST_F(MenuCommands, StatesDecodeWithTheirOwnSpelling) {
    auto ok = call("set_app_menu_states",
                   {{"states",
                     {{{"id", "a"}, {"enabled", false}},
                      {{"id", "b"}, {"enabled", true}, {"label", "새 이름"}, {"checked", nullptr}},
                      {"c", nullptr, true, true}}}});
    ASSERT_FALSE(ok.is_error()) << ok.json;
    ASSERT_EQ(bar.states.size(), 3u);
    EXPECT_FALSE(bar.states[0].enabled);
    EXPECT_EQ(bar.states[0].label, std::nullopt);
    EXPECT_EQ(bar.states[1].label, "새 이름");
    EXPECT_EQ(bar.states[1].checked, std::nullopt);
    EXPECT_EQ(bar.states[2].checked, true);

    const char* prefix = "invalid args `states` for command `set_app_menu_states`: ";
    EXPECT_EQ(error_of(call("set_app_menu_states", {{"states", {{{"id", "a"}}}}})),
              std::string(prefix) + "missing field `enabled`");
    EXPECT_EQ(
        error_of(call("set_app_menu_states", {{"states", {{{"id", "a"}, {"enabled", nullptr}}}}})),
        std::string(prefix) + "invalid type: null, expected a boolean");
    // "disabled" belongs to descriptions; a state says "enabled".
    EXPECT_EQ(
        error_of(call("set_app_menu_states", {{"states", {{{"id", "a"}, {"disabled", true}}}}})),
        std::string(prefix) + "missing field `enabled`");
}

// Having no bar is not an error: both commands answer null. With a bar that fails, its text is the
// whole answer, without the prefix that decoding errors carry.
TEST_F(MenuCommands, WithoutABarBothAnswerNullAndTheBarsTextOtherwise) {
    current = nullptr;
    EXPECT_EQ(call("install_app_menus", {{"menus", Json::array()}}).json, Json(nullptr));
    EXPECT_EQ(call("set_app_menu_states", {{"states", Json::array()}}).json, Json(nullptr));
    current = &bar;
    bar.failure = "menu facility failure";
    EXPECT_EQ(error_of(call("install_app_menus", {{"menus", Json::array()}})),
              "menu facility failure");
    EXPECT_EQ(error_of(call("set_app_menu_states", {{"states", Json::array()}})),
              "menu facility failure");
}

// The device import follows what was installed on a bar: a refused
// installation, or one without a bar, leaves the flag as it was.
TEST_F(MenuCommands, OnlyAnInstallationOnABarMarksTheDeviceImport) {
    // One item, `insert/insert.iphone`, with `disabled` left out and so usable: the case in which
    // a successful installation turns the flag on.
    Json enabled = Json::array(
        {{{"id", "insert"},
          {"label", "입력"},
          {"items",
           {{{"type", "command"}, {"id", "insert/insert.iphone"}, {"label", "iPhone"}}}}}});
    struct Case {
        const char* name;
        bool has_bar;
        std::optional<std::string> failure;
        bool accepts;
    };
    for (const Case& c : {Case{"no bar", false, std::nullopt, false},
                          Case{"refused", true, "menu facility failure", false},
                          Case{"installed", true, std::nullopt, true}}) {
        // Each case gets its own flag and registry, so the flag starts unset and an earlier
        // installation cannot decide a later case.
        app_menu::DeviceImport fresh;
        ipc::Registry own;
        app_menu::register_commands(
            own, [&]() -> app_menu::Bar* { return c.has_bar ? &bar : nullptr; }, fresh);
        // The bar is shared, so its failure is set in each case, also back to none for the last
        // one.
        bar.failure = c.failure;
        ipc::Request request;
        request.name = "install_app_menus";
        request.payload = Json{{"menus", enabled}};
        (void)own.find("install_app_menus")->body(request);
        // The command's answer is dropped above; the flag alone is the result here.
        EXPECT_EQ(fresh.accepts(), c.accepts) << c.name;
    }
}
