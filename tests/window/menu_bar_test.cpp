// The GTK menu bar and its Edit routes, in a window of the test's own on an
// Xvfb display: a web view and a GTK text field side by side, as the focus
// can be in either.
#include "app_menu/menu_bar.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>

#include "core/gobject.hpp"
#include "core/main_thread.hpp"
#include "window/desktop.hpp"

using core::Json;
using namespace app_menu;

namespace {

// One X server for the whole suite: made before the first test and deleted after the last, so
// tests share the display but not their windows.
window_testing::XServer* g_x = nullptr;

// Gives each test a fresh toplevel window holding the bar, a text field and a web view. What the
// bar reports lands in `events` and `quits`, so a test drives the bar by id or by key and then
// compares these, the clipboard and describe().
class MenuWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The order matters: the server has to be up before its display name is exported, and both
        // variables have to be set before gtk_init_check, which opens the default display from
        // them.
        g_x = new window_testing::XServer(1280, 1024);
        setenv("DISPLAY", g_x->display().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        core::main_thread::bind_current();
    }
    static void TearDownTestSuite() {
        delete g_x;
        g_x = nullptr;
    }

    void SetUp() override {
        window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // The callbacks capture the fixture and write into its fields, so the bar must not outlive
        // it. The bar also comes before the box, since its widget is packed there first.
        bar = std::make_unique<GtkBar>(
            window, Callbacks{
                        .emit_command = [this](const std::string& id) { events.push_back(id); },
                        .quit = [this] { ++quits; },
                    });
        web = webkit_web_view_new();
        entry = gtk_entry_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(box), bar->widget(), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
        // The web view alone expands, so it fills the height left by the bar and the field, which
        // keep their natural heights.
        gtk_box_pack_end(GTK_BOX(box), web, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_window_set_default_size(window, 800, 600);
        gtk_widget_show_all(GTK_WIDGET(window));
        settle();
    }
    // The bar goes first because it was built on the window and should not be left holding a
    // destroyed one. Settling then runs what the destruction queued, so it does not spill into the
    // next test.
    void TearDown() override {
        bar.reset();
        gtk_widget_destroy(GTK_WIDGET(window));
        settle();
    }

    // Runs the main loop without blocking until nothing is pending. It does not wait for work that
    // arrives later, for instance from the web view's own process.
    static void settle() {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    // Sends the JSON through the ipc decoder, so the tests exercise decoding as well as the bar. A
    // failed decode is recorded as a test failure and gives an empty list, so the helper still
    // returns a value.
    std::vector<AppMenu> decode(const Json& menus) {
        ipc::Request request;
        auto decoded = ipc::Decoder<std::vector<AppMenu>>::decode(
            {core::json_reader::from_json(menus), request});
        EXPECT_TRUE(decoded) << decoded.error();
        return decoded ? *decoded : std::vector<AppMenu>{};
    }
    std::vector<MenuState> states(const Json& list) {
        ipc::Request request;
        auto decoded = ipc::Decoder<std::vector<MenuState>>::decode(
            {core::json_reader::from_json(list), request});
        EXPECT_TRUE(decoded) << decoded.error();
        return decoded ? *decoded : std::vector<MenuState>{};
    }
    // The assertion ends only this helper when it fails, and the calling test goes on. Without
    // `options` the preferences item gets no accelerator.
    void install(const Json& menus, std::optional<std::string> options = std::nullopt) {
        ASSERT_TRUE(bar->install(decode(menus), options));
    }
    // The titles of the bar's entries.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& entry : bar->describe()) out.push_back(entry["label"]);
        return out;
    }
    // The item of the bar with this id, as describe() shows it.
    Json item(const std::string& id) {
        // A std::function rather than a plain lambda, since the search calls itself for nested
        // items. It goes depth first in bar order, so with duplicate ids the first one wins, and
        // null means no entry has the id.
        std::function<Json(const Json&)> find = [&](const Json& list) -> Json {
            for (const auto& e : list) {
                // The default lets entries that carry no id pass through the search without an
                // error.
                if (e.value("id", "") == id) return e;
                if (e.contains("items"))
                    if (Json inner = find(e["items"]); !inner.is_null()) return inner;
            }
            return nullptr;
        };
        return find(bar->describe());
    }
    void focus(GtkWidget* widget) {
        gtk_widget_grab_focus(widget);
        settle();
    }
    // What a key press does: the window's accelerators first.
    bool press(guint keyval, GdkModifierType mods) {
        // Only the window's accelerator groups are tried. A key that none of them takes is not
        // handed on to the focused widget, which is what type() is for; the result tells whether
        // an accelerator took it.
        bool taken = gtk_accel_groups_activate(G_OBJECT(window), keyval, mods);
        settle();
        return taken;
    }
    // A key press and its release as the display delivers them to the window:
    // the window's own handling first, its accelerators, then the focus.
    void type(guint keyval, GdkModifierType mods) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        // Looks up which physical keys produce the keyval on this display. The array belongs to
        // the caller, so it is put in its owner before the assertion, which may return early.
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
        core::glib::Freed<GdkKeymapKey> owned_keys(keys);
        ASSERT_GT(n, 0);
        // Press and release are sent as separate events, because a widget can receive one without
        // the other.
        for (GdkEventType kind : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            core::glib::Owned<GdkEvent, gdk_event_free> owned_event(gdk_event_new(kind));
            GdkEvent* event = owned_event.get();
            // gdk_event_free drops a reference on the event's window, so the event needs one of
            // its own; without it the window would lose a reference with each event.
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
            event->key.send_event = TRUE;
            event->key.time = GDK_CURRENT_TIME;
            event->key.state = mods;
            event->key.keyval = keyval;
            // GTK matches key bindings by the hardware keycode together with the state, so the
            // keyval alone would not be enough. The first key that gives the keyval is used.
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            // An event made by hand has no device, and GTK asks a key event for one.
            gdk_event_set_device(event,
                                 gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
            gtk_widget_event(GTK_WIDGET(window), event);
        }
        settle();
    }
    // Waits in a nested main loop until the owner of the clipboard answers. A clipboard without
    // text gives null, which becomes an empty string.
    std::string clipboard() {
        core::glib::Freed<gchar> text(
            gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
        return text ? text.get() : "";
    }

    GtkWindow* window = nullptr;
    // Reset by hand in TearDown, ahead of the window, instead of being left to the fixture's
    // destructor.
    std::unique_ptr<GtkBar> bar;
    // Once packed, the web view and the field belong to the box and go with the window, so nothing
    // frees them separately.
    GtkWidget* web = nullptr;
    GtkWidget* entry = nullptr;
    // The ids passed to emit_command, in the order they came.
    std::vector<std::string> events;
    int quits = 0;
};

// Two menus that hold the odd cases next to the plain ones: an accelerator that cannot be parsed,
// a disabled submenu with an item in it, a checkbox that gives no checked state, an edit id
// without the "edit/" prefix, and ids that have no native action. The tests address items by
// index, so a change of order here changes what they check.
const Json kFileAndEdit = Json::array(
    {{{"id", "file"},
      {"label", "파일"},
      {"items",
       {{{"type", "command"},
         {"id", "file/file.new"},
         {"label", "새 문서"},
         {"accelerator", "CmdOrCtrl+N"}},
        {{"type", "command"},
         {"id", "file/file.odd"},
         {"label", "이상한 키"},
         {"accelerator", "Hyper+K"}},
        {{"type", "separator"}, {"id", "ignored"}},
        {{"type", "checkbox"}, {"id", "file/file.ruler"}, {"label", "눈금자"}, {"checked", true}},
        {{"type", "submenu"},
         {"id", "file/recent"},
         {"label", "최근 문서"},
         {"disabled", true},
         {"items", {{{"type", "command"}, {"id", "file/recent.1"}, {"label", "a.hwp"}}}}}}}},
     {{"id", "edit"},
      {"label", "편집"},
      {"items",
       {{{"type", "command"}, {"id", "edit/edit.undo"}, {"label", "실행 취소"}},
        {{"type", "separator"}},
        {{"type", "command"},
         {"id", "edit/edit.copy"},
         {"label", "복사"},
         {"accelerator", "CmdOrCtrl+C"}},
        {{"type", "command"}, {"id", "edit.select-all"}, {"label", "모두 선택"}},
        {{"type", "checkbox"}, {"id", "edit/edit.spell"}, {"label", "맞춤법"}},
        {{"type", "command"}, {"id", "edit/find"}, {"label", "찾기"}},
        {{"type", "command"}, {"id", "edit/Edit.Copy"}, {"label", "대소문자"}}}}}});

}  // namespace

// Before any install the bar has the application menu alone. Installed menus go between it and the
// window menu, so two of them make four titles and put the window menu at index 3.
TEST_F(MenuWindow, TheBarIsRebuiltWholeOnEveryInstall) {
    EXPECT_EQ(titles(), std::vector<std::string>{"벨록 에디터"});
    Json app = bar->describe()[0]["items"];
    ASSERT_EQ(app.size(), 6u);
    EXPECT_EQ(app[0]["id"], "file.about");
    EXPECT_EQ(app[0]["label"], "벨록 에디터 정보");
    EXPECT_EQ(app[1]["label"], "버그 신고...");
    EXPECT_EQ(app[2]["kind"], "separator");
    EXPECT_EQ(app[3]["id"], "tool.options");
    EXPECT_EQ(app[3]["label"], "환경 설정...");
    EXPECT_EQ(app[5]["kind"], "predefined");
    EXPECT_EQ(app[5]["label"], "벨록 에디터 종료");

    install(kFileAndEdit);
    Json first = bar->describe();
    install(kFileAndEdit);
    // Equal descriptions show that the second install replaced the first; had it appended, the
    // file and edit menus would appear twice.
    EXPECT_EQ(bar->describe(), first);
    EXPECT_EQ(titles(), (std::vector<std::string>{"벨록 에디터", "파일", "편집", "윈도우"}));
    Json window_menu = first[3]["items"];
    ASSERT_EQ(window_menu.size(), 4u);
    EXPECT_EQ(window_menu[0]["label"], "최소화");
    EXPECT_EQ(window_menu[1]["label"], "확대/축소");
    EXPECT_EQ(window_menu[2]["kind"], "separator");
    EXPECT_EQ(window_menu[3]["label"], "모두 앞으로 가져오기");

    // An empty list is a valid install: the page's menus go, and the application and window menus
    // stay.
    install(Json::array());
    EXPECT_EQ(titles(), (std::vector<std::string>{"벨록 에디터", "윈도우"}));
    EXPECT_TRUE(events.empty());
}

TEST_F(MenuWindow, ItemsFollowTheirDescriptions) {
    install(kFileAndEdit, "CmdOrCtrl+,");
    Json file = bar->describe()[1]["items"];
    ASSERT_EQ(file.size(), 5u);  // the separator counts as an item
    EXPECT_EQ(file[0]["accelerator"], "<Primary>n");
    EXPECT_FALSE(file[1].contains("accelerator"));  // unparsable: none, and no error
    EXPECT_EQ(file[2]["kind"], "separator");
    EXPECT_EQ(file[3]["kind"], "check");
    EXPECT_EQ(file[3]["checked"], true);
    EXPECT_EQ(file[4]["enabled"], false);  // a disabled submenu still has its items
    EXPECT_EQ(file[4]["items"][0]["id"], "file/recent.1");
    EXPECT_EQ(item("tool.options")["accelerator"], "<Primary>comma");
    // An install without the options accelerator clears the one set before, so nothing carries
    // over from the earlier install.
    install(kFileAndEdit);
    EXPECT_FALSE(item("tool.options").contains("accelerator"));
    EXPECT_TRUE(events.empty()) << "building never reports a choice";
}

TEST_F(MenuWindow, StatesApplyByIdAcrossTheWholeBar) {
    // A copy, so the shared constant stays as the other tests expect it. Index 4 of the file menu
    // is the submenu, which puts the duplicate id one level deeper than the first.
    Json menus = kFileAndEdit;
    // A second item with the id of the first.
    menus[0]["items"][4]["items"].push_back(
        {{"type", "command"}, {"id", "file/file.new"}, {"label", "또 새 문서"}});
    install(menus);
    // Entries apply in order, so the second one for "file/file.new" overrides the first: the item
    // ends up disabled and named "새 이름". The unknown id "nobody" is passed over without failing
    // the call.
    ASSERT_TRUE(bar->set_states(states(Json::array({
        {{"id", "file/file.new"}, {"enabled", true}, {"label", "먼저"}},
        {{"id", "file/file.new"}, {"enabled", false}, {"label", "새 이름"}},
        {{"id", "file/file.ruler"}, {"enabled", false}, {"label", "무시"}, {"checked", false}},
        {{"id", "file/recent"}, {"enabled", true}},
        {{"id", "file.about"}, {"enabled", false}},
        {{"id", "nobody"}, {"enabled", false}},
    }))));
    Json file = bar->describe()[1]["items"];
    EXPECT_EQ(file[0]["label"], "새 이름");
    EXPECT_EQ(file[0]["enabled"], false);
    EXPECT_EQ(file[4]["items"][1]["label"], "새 이름");  // both items with the id
    EXPECT_EQ(file[3]["label"], "눈금자");               // a label is for command items only
    EXPECT_EQ(file[3]["enabled"], false);
    EXPECT_EQ(file[3]["checked"], false);
    EXPECT_EQ(file[4]["enabled"], true);
    // States reach the bar's own application menu too, not just the menus the page installed.
    EXPECT_EQ(item("file.about")["enabled"], false);
    EXPECT_TRUE(events.empty()) << "changing a check mark is no choice";
}

TEST_F(MenuWindow, ChoicesBecomeEventsExceptNativeItems) {
    install(kFileAndEdit);
    ASSERT_TRUE(bar->activate("file.bug-report"));
    // Activating a checkbox flips it before the test reads it, from the installed true to false,
    // and reports its id once.
    ASSERT_TRUE(bar->activate("file/file.ruler"));
    EXPECT_EQ(item("file/file.ruler")["checked"], false);
    ASSERT_TRUE(press(GDK_KEY_n, GDK_CONTROL_MASK));
    EXPECT_EQ(events,
              (std::vector<std::string>{"file.bug-report", "file/file.ruler", "file/file.new"}));
    EXPECT_EQ(quits, 0);
    // Quit goes to its own callback, so the event count stays at the three choices made above.
    press(GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(MenuWindow, EditItemsActWhereTheFocusIs) {
    install(kFileAndEdit);
    // Focus in the page: the page acts through the event.
    focus(web);
    EXPECT_EQ(bar->native_edit().route("edit/edit.copy"), EditRoute::web);
    EXPECT_EQ(item("edit/edit.copy")["enabled"], true);
    // The field has text and the clipboard a known value, so a native copy made by mistake would
    // show as a changed clipboard.
    gtk_entry_set_text(GTK_ENTRY(entry), "native text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    ASSERT_TRUE(press(GDK_KEY_c, GDK_CONTROL_MASK));
    EXPECT_EQ(events, std::vector<std::string>{"edit/edit.copy"});
    EXPECT_EQ(clipboard(), "before");

    // The page disables the item: nothing acts.
    bar->set_states(states(Json::array({{{"id", "edit/edit.copy"}, {"enabled", false}}})));
    // With the focus in the page, its disabled state decides: the route is off and the accelerator
    // no longer takes the key.
    EXPECT_EQ(bar->native_edit().route("edit/edit.copy"), EditRoute::off);
    EXPECT_EQ(item("edit/edit.copy")["enabled"], false);
    EXPECT_FALSE(press(GDK_KEY_c, GDK_CONTROL_MASK));
    EXPECT_EQ(events.size(), 1u);

    // Focus in a text field: the field acts natively and the page hears nothing.
    focus(entry);
    // Characters 0 to 6 of "native text" are "native", the text expected on the clipboard below.
    // The page's disabled state still stands here, and the native route works in spite of it.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, 6);
    EXPECT_EQ(bar->native_edit().route("edit/edit.copy"), EditRoute::native);
    ASSERT_TRUE(press(GDK_KEY_c, GDK_CONTROL_MASK));
    EXPECT_EQ(clipboard(), "native");
    EXPECT_EQ(events.size(), 1u);
    ASSERT_TRUE(bar->activate("edit.select-all"));
    int start = 0, end = 0;
    gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end);
    // "native text" has 11 characters, so the whole field is selected. The id has no "edit/"
    // prefix and is still routed natively.
    EXPECT_EQ(end - start, 11);

    // Without a selection there is nothing to copy; undo has no GTK action;
    // ids outside the table and a differently cased segment have no native
    // action; the checkbox keeps reporting to the page.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, 0);
    // The selection has just changed, so the items are brought up to date before their enabled
    // flags are read.
    bar->native_edit().refresh();
    EXPECT_EQ(item("edit/edit.copy")["enabled"], false);
    EXPECT_EQ(item("edit/edit.undo")["enabled"], false);
    EXPECT_EQ(item("edit/find")["enabled"], false);
    EXPECT_EQ(item("edit/Edit.Copy")["enabled"], false);
    EXPECT_EQ(item("edit.select-all")["enabled"], true);
    EXPECT_EQ(bar->native_edit().route("edit/find"), EditRoute::off);
    ASSERT_TRUE(bar->activate("edit/edit.spell"));
    EXPECT_EQ(events.back(), "edit/edit.spell");

    // Back in the page, the separator did not shift which item is which.
    focus(web);
    // Copy was disabled by the page earlier in this test, and the focus moving back does not undo
    // that, so it is enabled again here.
    bar->set_states(states(Json::array({{{"id", "edit/edit.copy"}, {"enabled", true}}})));
    ASSERT_TRUE(bar->activate("edit/find"));
    EXPECT_EQ(events.back(), "edit/find");
    ASSERT_TRUE(bar->activate("edit/edit.undo"));
    EXPECT_EQ(events.back(), "edit/edit.undo");

    // Menus without an "edit" menu bind nothing.
    install(Json::array({kFileAndEdit[0]}));
    // Element 0 is the file menu alone. The bindings of the previous install must be gone, or they
    // would refer to items that no longer exist.
    EXPECT_EQ(bar->native_edit().bound(), 0u);
}

TEST_F(MenuWindow, AKeyThePageDisabledIsSwallowedOnlyWhereThePageHasTheFocus) {
    install(kFileAndEdit);
    // What reaches the focused widget itself. The web view's share is kept
    // from WebKit: only whether it arrives matters.
    std::vector<std::string> seen;
    // Records each key event that reaches the widget. Returning TRUE from the handler stops the
    // signal there, so WebKit never acts on the key; FALSE lets the field handle it as usual.
    auto watch = [&](GtkWidget* widget, gboolean keep) {
        for (const char* signal : {"key-press-event", "key-release-event"}) {
            struct Watch {
                std::vector<std::string>* seen;
                gboolean keep;
            };
            // The destroy notify frees the Watch together with its handler. The plus sign turns
            // the lambda into a plain function pointer, which G_CALLBACK needs.
            g_signal_connect_data(
                widget, signal, G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, Watch* w) {
                    w->seen->push_back(e->type == GDK_KEY_PRESS ? "press" : "release");
                    return w->keep;
                }),
                new Watch{&seen, keep},
                [](gpointer w, GClosure*) { delete static_cast<Watch*>(w); }, GConnectFlags{});
        }
    };
    watch(web, TRUE);
    watch(entry, FALSE);
    gtk_entry_set_text(GTK_ENTRY(entry), "native text");

    // One row: who has the focus, what the page allows and how much is selected, then the expected
    // events, the keys the focused widget sees and the clipboard afterwards.
    struct Case {
        const char* name;
        GtkWidget* focus;
        bool page_enabled;
        int selected;  // characters of the field selected
        std::vector<std::string> events;
        std::vector<std::string> seen;
        const char* clipboard;
    };
    // A press taken by an accelerator never reaches the widget, so a lone "release" means the bar
    // acted. An empty list means both halves were swallowed, and both entries mean the key passed
    // through untouched.
    const Case cases[] = {
        // The page's command; its release is the page's as ever.
        {"page, enabled", web, true, 0, {"edit/edit.copy"}, {"release"}, "before"},
        // Neither the page nor WebKit's own copy hears of it.
        {"page, disabled", web, false, 0, {}, {}, "before"},
        // The field copies natively whatever the page's state.
        {"field, disabled, selection", entry, false, 6, {}, {"release"}, "native"},
        // Nothing to copy: the key is the field's, as GTK gives it.
        {"field, disabled, none", entry, false, 0, {}, {"press", "release"}, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bar->set_states(
            states(Json::array({{{"id", "edit/edit.copy"}, {"enabled", c.page_enabled}}})));
        focus(c.focus);
        // Set after the focus, because a GTK entry by default selects all its text when it grabs
        // the focus, which would spoil the rows that need no selection.
        gtk_editable_select_region(GTK_EDITABLE(entry), 0, c.selected);
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
        // Cleared last, so that only the key typed next is counted and nothing from the setup of
        // the row.
        events.clear();
        seen.clear();
        // type() and not press(), since press() stops at the accelerators and could not show what
        // reaches the widget.
        type(GDK_KEY_c, GDK_CONTROL_MASK);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(clipboard(), c.clipboard);
    }
}
