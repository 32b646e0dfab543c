/*
 * Turns menu descriptions into GTK widgets and keeps what it later needs to know about an item on
 * the widget itself, as GObject data, so updates, lookups and dumps walk the widget tree instead
 * of a separate table. The application submenu is built once and stays the bar's first entry; an
 * installation replaces everything behind it. A choice runs from GTK's "activate" signal through
 * on_activate to chosen, which offers the item to edit_ before it emits a command. Code that sets
 * a tick itself blocks that handler first, so that only real choices are reported.
 */
#include "app_menu/menu_bar.hpp"

#include <unordered_map>

#include "core/main_thread.hpp"

namespace app_menu {
namespace {

// Keys of the data on each item: an owned id string, the Kind as an integer, an owned Accelerator,
// and a non-null mark on items whose id was made up here.
constexpr const char* kIdKey = "sorrel-menu-id";
constexpr const char* kKindKey = "sorrel-menu-kind";
constexpr const char* kAccelKey = "sorrel-menu-accel";
constexpr const char* kGeneratedKey = "sorrel-menu-generated";

std::string id_of(GtkWidget* item) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    return id ? id : "";
}

// The vector is a snapshot of the child pointers, so install can destroy children while it walks
// one. It holds no references: a pointer is good only as long as its widget lives.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
    std::vector<GtkWidget*> out;
    core::glib::List list(gtk_container_get_children(GTK_CONTAINER(container)));
    for (GList* l = list.get(); l; l = l->next) out.push_back(static_cast<GtkWidget*>(l->data));
    return out;
}

// Adding and removing an accelerator both go through this mapping, so an equal Accelerator gives
// an equal mask. Control with Shift is 4 | 1 = 5.
GdkModifierType modifiers(const Accelerator& a) {
    int mods = 0;
    if (a.control) mods |= GDK_CONTROL_MASK;
    if (a.shift) mods |= GDK_SHIFT_MASK;
    if (a.alt) mods |= GDK_MOD1_MASK;
    return static_cast<GdkModifierType>(mods);
}

}  // namespace

GtkBar::GtkBar(GtkWindow* window, Callbacks callbacks)
    : window_(window),
      callbacks_(std::move(callbacks)),
      edit_(window, [this](const std::string& id) { callbacks_.emit_command(id); }) {
    core::main_thread::assert_current("app_menu::GtkBar");
    // The window may be gone before the bar (the program ends by destroying
    // it): the bar then has no accelerators to take back from it.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    // A new widget starts with a floating reference; sinking it makes a real one, which adopt then
    // takes over. The accelerator group below is a plain GObject and needs no sinking.
    bar_ = core::glib::Ref<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_bar_new())));
    accel_group_ = core::glib::Ref<GtkAccelGroup>::adopt(gtk_accel_group_new());
    gtk_window_add_accel_group(window_, accel_group_.get());

    // Only a plain pointer is kept; the bar owns the item once it is appended at the end of this
    // constructor. It has to be the first entry, since install spares index 0.
    app_menu_ = make_submenu("", kAppMenuTitle, true);
    struct Fixed {
        const char* id;
        const char* label;
    };
    for (Fixed f :
         {Fixed{"file.about", "벨록 에디터 정보"}, Fixed{"file.bug-report", "버그 신고..."}}) {
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(app_menu_))),
                              make_item(Kind::ordinary, f.id, f.label, true));
    }
    GtkWidget* app_items = gtk_menu_item_get_submenu(GTK_MENU_ITEM(app_menu_));
    gtk_menu_shell_append(GTK_MENU_SHELL(app_items), make_item(Kind::separator, "", "", true));
    // install finds this item by its id to give it the page's accelerator, so the two spellings
    // must stay equal.
    gtk_menu_shell_append(GTK_MENU_SHELL(app_items),
                          make_item(Kind::ordinary, "tool.options", "환경 설정...", true));
    gtk_menu_shell_append(GTK_MENU_SHELL(app_items), make_item(Kind::separator, "", "", true));
    // A predefined item is not connected to on_activate, so Quit gets its own handler and is not
    // sent to the page as a command.
    GtkWidget* quit = make_item(Kind::predefined, "", "벨록 에디터 종료", true);
    g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](GtkBar* self) {
                                 if (self->callbacks_.quit) self->callbacks_.quit();
                             }),
                             this);
    // Ctrl+Q is added directly and not recorded under kAccelKey. set_accelerator therefore has
    // nothing to take back here, and describe shows no accelerator for Quit.
    gtk_widget_add_accelerator(quit, "activate", accel_group_.get(), GDK_KEY_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(app_items), quit);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar_.get()), app_menu_);
    gtk_widget_show_all(bar_.get());
}

GtkBar::~GtkBar() {
    // Items first: destroying an item releases its accelerators, which needs
    // the group still alive.
    gtk_widget_destroy(bar_.get());
    bar_.reset();
    // The weak pointer has turned window_ into null if the window went first.
    if (window_) {
        gtk_window_remove_accel_group(window_, accel_group_.get());
        // The window outlives the bar on this path, so GLib must forget the address of window_;
        // otherwise it would write null into a destroyed member when the window goes.
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    accel_group_.reset();
}

void GtkBar::set_app_menu_name(const std::string& name) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(app_menu_), name.c_str());
}

// Returns a floating widget, which the menu shell takes over when the caller appends it. Each item
// of the bar comes from here, so each carries an id and a kind.
GtkWidget* GtkBar::make_item(Kind kind, const std::string& id, const std::string& label,
                             bool enabled) {
    GtkWidget* item;
    switch (kind) {
        case Kind::separator:
            item = gtk_separator_menu_item_new();
            break;
        case Kind::check:
            item = gtk_check_menu_item_new_with_label(label.c_str());
            break;
        default:
            item = gtk_menu_item_new_with_label(label.c_str());
            break;
    }
    // Items the page did not describe get ids of their own, which no page id
    // is meant to match.
    std::string own = id;
    if (kind == Kind::separator || kind == Kind::predefined ||
        (kind == Kind::submenu && id.empty())) {
        // In a new bar the application submenu becomes "sorrel-native-1", its two separators 2 and
        // 3, and Quit 4. The counter is not reset, so later installations go on from there. An
        // ordinary or check item with an empty id keeps it empty.
        own = "sorrel-native-" + std::to_string(++next_generated_);
        g_object_set_data(G_OBJECT(item), kGeneratedKey, GINT_TO_POINTER(1));
    }
    // The item owns this copy of the id and frees it with itself.
    g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(own.c_str()), g_free);
    // Kind::ordinary is 0, which GObject stores as null, the same as no data; reading it back
    // gives 0 and so ordinary again. Keep ordinary first in the enum.
    g_object_set_data(G_OBJECT(item), kKindKey, GINT_TO_POINTER(static_cast<int>(kind)));
    gtk_widget_set_sensitive(item, enabled);
    if (kind == Kind::ordinary || kind == Kind::check)
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
    return item;
}

// The empty menu is attached at once, so callers can fetch it from the item without a null check.
GtkWidget* GtkBar::make_submenu(const std::string& id, const std::string& label, bool enabled) {
    GtkWidget* item = make_item(Kind::submenu, id, label, enabled);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_new());
    return item;
}

void GtkBar::set_accelerator(GtkWidget* item, const std::optional<std::string>& text) {
    // The item keeps the accelerator it was given so it can lose it again.
    if (auto* old = static_cast<Accelerator*>(g_object_get_data(G_OBJECT(item), kAccelKey))) {
        // GTK finds the accelerator to remove by its exact key and mask, which is why the parsed
        // form is kept on the item and not just the text.
        gtk_widget_remove_accelerator(item, accel_group_.get(), old->keyval, modifiers(*old));
        // Clearing the key runs the deleter, so `old` must not be used after this.
        g_object_set_data(G_OBJECT(item), kAccelKey, nullptr);
    }
    if (!text) return;
    // "CmdOrCtrl+Shift+S" gives the lower-case key s with control and shift set.
    auto parsed = parse_accelerator(*text);
    if (!parsed) return;  // text the syntax does not cover: no accelerator, no error
    gtk_widget_add_accelerator(item, "activate", accel_group_.get(), parsed->keyval,
                               modifiers(*parsed), GTK_ACCEL_VISIBLE);
    g_object_set_data_full(G_OBJECT(item), kAccelKey, new Accelerator(*parsed),
                           [](gpointer p) { delete static_cast<Accelerator*>(p); });
}

// Adds the entries in the order given and calls itself for nested submenus, so the widget tree
// mirrors the description. The four branches cover each alternative of AppMenuItem, so `item` is
// set by the time it is appended.
void GtkBar::append_items(GtkWidget* submenu_item, const std::vector<AppMenuItem>& items) {
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(submenu_item));
    for (const auto& entry : items) {
        GtkWidget* item = nullptr;
        if (const auto* c = std::get_if<CommandItem>(&entry)) {
            item = make_item(Kind::ordinary, c->id, c->label, !c->disabled);
            set_accelerator(item, c->accelerator);
        } else if (const auto* c = std::get_if<CheckboxItem>(&entry)) {
            item = make_item(Kind::check, c->id, c->label, !c->disabled);
            // GTK emits "activate" when set_active changes the tick. Without the block, installing
            // a checked item would send its command as if someone had chosen it.
            g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_activate), this);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), c->checked);
            g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_activate), this);
            set_accelerator(item, c->accelerator);
        } else if (std::holds_alternative<SeparatorItem>(entry)) {
            item = make_item(Kind::separator, "", "", true);
        } else if (const auto* s = std::get_if<SubmenuItem>(&entry)) {
            item = make_submenu(s->id, s->label, !s->disabled);
            append_items(item, s->items);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
}

// Built anew for each installation, because install destroys the previous one along with the
// page's menus.
GtkWidget* GtkBar::window_submenu() {
    GtkWidget* submenu = make_submenu("", kWindowMenuTitle, true);
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(submenu));
    auto add = [&](const char* label, void (*act)(GtkWindow*)) {
        GtkWidget* item = make_item(Kind::predefined, "", label, true);
        // The swapped connection passes the window as the first argument, so the actions can be
        // plain functions without captures.
        g_signal_connect_swapped(item, "activate", G_CALLBACK(act), window_);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    };
    add("최소화", [](GtkWindow* w) { gtk_window_iconify(w); });
    add("확대/축소", [](GtkWindow* w) {
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
    });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(Kind::separator, "", "", true));
    add("모두 앞으로 가져오기", [](GtkWindow* w) { gtk_window_present(w); });
    return submenu;
}

core::Status GtkBar::install(const std::vector<AppMenu>& menus,
                             const std::optional<std::string>& options_accelerator) {
    core::main_thread::assert_current("install_app_menus");
    // The new menus are built completely before an old one is destroyed.
    std::vector<GtkWidget*> built;
    for (const auto& menu : menus) {
        GtkWidget* submenu = make_submenu(menu.id, menu.label, true);
        append_items(submenu, menu.items);
        built.push_back(submenu);
    }
    // The application submenu survives installations, so its options item may still hold the
    // previous accelerator. set_accelerator removes that first, and nullopt leaves the item with
    // none.
    for (GtkWidget* item : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(app_menu_))))
        if (id_of(item) == "tool.options") set_accelerator(item, options_accelerator);
    auto entries = children_of(bar_.get());
    // Starts at 1 to spare the application submenu; the page's old menus and the old window
    // submenu go.
    for (std::size_t i = 1; i < entries.size(); ++i) gtk_widget_destroy(entries[i]);
    for (GtkWidget* submenu : built) gtk_menu_shell_append(GTK_MENU_SHELL(bar_.get()), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar_.get()), window_submenu());
    // GTK creates widgets hidden, so the new items have to be shown.
    gtk_widget_show_all(bar_.get());
    // Comes last, when the bar already holds the new items.
    edit_.install(GTK_MENU_SHELL(bar_.get()), menus);
    return {};
}

// Visits the whole tree, the application submenu included, and updates each item whose id has a
// state, so items sharing an id all change. Ids that match no item are ignored.
void GtkBar::apply_states(GtkMenuShell* shell, const StatesById& states) {
    for (GtkWidget* item : children_of(GTK_WIDGET(shell))) {
        auto kind = static_cast<Kind>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kKindKey)));
        std::string id = id_of(item);
        auto found = states.empty() ? states.end() : states.find(id);
        if (found != states.end()) {
            const MenuState& state = found->second;
            switch (kind) {
                case Kind::ordinary:
                    gtk_widget_set_sensitive(item, state.enabled);
                    if (state.label)
                        gtk_menu_item_set_label(GTK_MENU_ITEM(item), state.label->c_str());
                    break;
                case Kind::submenu:
                    gtk_widget_set_sensitive(item, state.enabled);
                    break;
                case Kind::check:
                    gtk_widget_set_sensitive(item, state.enabled);
                    // An absent value leaves the tick alone. Setting one is blocked from
                    // on_activate for the same reason as in append_items.
                    if (state.checked) {
                        g_signal_handlers_block_by_func(
                            item, reinterpret_cast<gpointer>(on_activate), this);
                        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *state.checked);
                        g_signal_handlers_unblock_by_func(
                            item, reinterpret_cast<gpointer>(on_activate), this);
                    }
                    break;
                case Kind::predefined:
                case Kind::separator:
                    break;
            }
            // edit_ is told as well, whatever the kind of the matching item.
            edit_.set_enabled(id, state.enabled);
        }
        // Descends whether or not the submenu itself had a state. Disabling a submenu leaves its
        // children's own flags as they were.
        if (kind == Kind::submenu)
            if (GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
                apply_states(GTK_MENU_SHELL(menu), states);
    }
}

core::Status GtkBar::set_states(const std::vector<MenuState>& states) {
    core::main_thread::assert_current("set_app_menu_states");
    StatesById by_id;
    for (const auto& state : states) by_id.insert_or_assign(state.id, state);  // the later one wins
    apply_states(GTK_MENU_SHELL(bar_.get()), by_id);
    return {};
}

void GtkBar::on_activate(GtkMenuItem* item, gpointer self) {
    static_cast<GtkBar*>(self)->chosen(GTK_WIDGET(item));
}

// When edit_ reports that it performed the item, no command goes out. Otherwise emit_command is
// called without a check, so it has to be set.
void GtkBar::chosen(GtkWidget* item) {
    if (edit_.perform(item)) return;
    callbacks_.emit_command(id_of(item));
}

bool GtkBar::activate(const std::string& id) {
    // Depth first, testing an item before its submenu: with duplicate ids the first in bar order
    // is chosen. A std::function, because the lambda calls itself.
    std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* container) -> GtkWidget* {
        for (GtkWidget* item : children_of(container)) {
            if (id_of(item) == id) return item;
            if (GTK_IS_MENU_ITEM(item))
                if (GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
                    if (GtkWidget* inner = find(menu)) return inner;
        }
        return nullptr;
    };
    GtkWidget* item = find(bar_.get());
    if (!item) return false;
    // Emits the same signal as a click, so the choice takes the usual path through on_activate; a
    // check item also flips its tick.
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
}

core::Json GtkBar::describe() const {
    std::function<core::Json(GtkWidget*)> walk = [&](GtkWidget* container) {
        core::Json out = core::Json::array();
        for (GtkWidget* item : children_of(container)) {
            auto kind =
                static_cast<Kind>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kKindKey)));
            // Indexed by the Kind value, so the order must follow the enum: submenu is 2 and reads
            // "submenu".
            static const char* const kNames[] = {"ordinary", "check", "submenu", "predefined",
                                                 "separator"};
            core::Json entry = {{"kind", kNames[static_cast<int>(kind)]}};
            if (kind != Kind::separator) {
                entry["label"] = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
                // This is the item's own flag: an item inside a disabled submenu can still show
                // true.
                entry["enabled"] = gtk_widget_get_sensitive(item) != 0;
            }
            // Ids the bar made up itself change with every install; only the
            // page's own are shown.
            if (!g_object_get_data(G_OBJECT(item), kGeneratedKey) && kind != Kind::separator &&
                kind != Kind::predefined)
                entry["id"] = id_of(item);
            if (kind == Kind::check)
                entry["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != 0;
            if (auto* a = static_cast<Accelerator*>(g_object_get_data(G_OBJECT(item), kAccelKey))) {
                // GTK returns a newly allocated string, which the wrapper frees after the JSON has
                // copied it.
                core::glib::Freed<gchar> name(gtk_accelerator_name(a->keyval, modifiers(*a)));
                entry["accelerator"] = name.get();
            }
            if (kind == Kind::submenu)
                entry["items"] = walk(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)));
            out.push_back(std::move(entry));
        }
        return out;
    };
    return walk(bar_.get());
}

}  // namespace app_menu
