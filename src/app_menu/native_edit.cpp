#include "app_menu/native_edit.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/gobject.hpp"
#include "core/main_thread.hpp"

namespace app_menu {
namespace {

// Whether `widget` is the page's web view. By type name, so menus need not
// link WebKit.
bool is_web_view(GtkWidget* widget) {
    static const GType type = g_type_from_name("WebKitWebView");
    GType web = type ? type : g_type_from_name("WebKitWebView");
    return web && g_type_is_a(G_OBJECT_TYPE(widget), web);
}

bool has_selection(GtkWidget* widget) {
    if (GTK_IS_EDITABLE(widget))
        return gtk_editable_get_selection_bounds(GTK_EDITABLE(widget), nullptr, nullptr);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    return gtk_text_buffer_get_has_selection(buffer);
}

bool is_editable(GtkWidget* widget) {
    if (GTK_IS_EDITABLE(widget)) return gtk_editable_get_editable(GTK_EDITABLE(widget));
    return gtk_text_view_get_editable(GTK_TEXT_VIEW(widget));
}

// Whether the key press `event` is one of `item`'s accelerators. By the key's
// value, and by its value in the first layout as well, as GTK itself lets
// Control+V paste while a Cyrillic or Greek layout is active.
bool triggers(GtkWidget* item, const GdkEventKey* event) {
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint keyval = gdk_keyval_to_lower(event->keyval);
    guint base = keyval;
    GdkDisplay* display =
        event->window ? gdk_window_get_display(event->window) : gdk_display_get_default();
    if (display)
        gdk_keymap_translate_keyboard_state(
            gdk_keymap_get_for_display(display), event->hardware_keycode,
            static_cast<GdkModifierType>(event->state), 0, &base, nullptr, nullptr, nullptr);
    base = gdk_keyval_to_lower(base);
    bool found = false;
    core::glib::List closures(gtk_widget_list_accel_closures(item));
    for (GList* l = closures.get(); l && !found; l = l->next) {
        auto* closure = static_cast<GClosure*>(l->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* key = group ? gtk_accel_group_find(
                                       group,
                                       [](GtkAccelKey*, GClosure* c, gpointer wanted) -> gboolean {
                                           return c == wanted;
                                       },
                                       closure)
                                 : nullptr;
        if (!key || key->accel_mods != mods) continue;
        const guint accel = gdk_keyval_to_lower(key->accel_key);
        found = accel == keyval || accel == base;
    }
    return found;
}

}  // namespace

std::optional<EditAction> native_action(std::string_view id) {
    std::size_t slash = id.rfind('/');
    std::string_view segment = slash == std::string_view::npos ? id : id.substr(slash + 1);
    if (segment == "edit.cut") return EditAction::cut;
    if (segment == "edit.copy") return EditAction::copy;
    if (segment == "edit.paste") return EditAction::paste;
    if (segment == "edit.select-all") return EditAction::select_all;
    if (segment == "edit.undo") return EditAction::undo;
    if (segment == "edit.redo") return EditAction::redo;
    return std::nullopt;
}

NativeEdit::NativeEdit(GtkWindow* window, std::function<void(const std::string&)> emit_command)
    : window_(window), emit_command_(std::move(emit_command)) {
    // Cleared if the window goes first (the program ends by destroying it).
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    // Where the focus goes decides every route: show it at once.
    g_signal_connect_after(
        window_, "set-focus",
        G_CALLBACK(+[](GtkWindow*, GtkWidget*, NativeEdit* self) { self->refresh(); }), this);
    // Before the window's own handling, which passes a key no accelerator
    // takes on to the focused web view.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key), this);
}

NativeEdit::~NativeEdit() {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void NativeEdit::install(GtkMenuShell* bar, const std::vector<AppMenu>& menus) {
    if (!core::main_thread::is_current()) {
        // A programming error: the menu commands run synchronously on the main thread.
        std::fputs("메뉴 설치는 메인 스레드에서 실행합니다\n", stderr);
        std::abort();
    }
    std::map<std::string, Target> targets;
    for (std::size_t m = 0; m < menus.size(); ++m) {
        if (menus[m].id != "edit") continue;
        core::glib::List entries(gtk_container_get_children(GTK_CONTAINER(bar)));
        auto* entry =
            static_cast<GtkWidget*>(g_list_nth_data(entries.get(), static_cast<guint>(m + 1)));
        GtkWidget* submenu = entry && GTK_IS_MENU_ITEM(entry)
                                 ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry))
                                 : nullptr;
        if (!submenu) break;
        core::glib::List children(gtk_container_get_children(GTK_CONTAINER(submenu)));
        const auto& items = menus[m].items;
        for (std::size_t k = 0; k < items.size(); ++k) {
            const auto* command = std::get_if<CommandItem>(&items[k]);
            if (!command) continue;  // checkboxes, separators and submenus keep their ways
            auto* item =
                static_cast<GtkWidget*>(g_list_nth_data(children.get(), static_cast<guint>(k)));
            if (!item || !GTK_IS_MENU_ITEM(item) || GTK_IS_CHECK_MENU_ITEM(item)) continue;
            targets.insert_or_assign(command->id,
                                     Target{item, native_action(command->id), !command->disabled});
            g_signal_connect(item, "can-activate-accel", G_CALLBACK(on_can_activate), this);
        }
        // The Edit menu shows what each item can do at the moment it opens.
        g_signal_connect_swapped(submenu, "show",
                                 G_CALLBACK(+[](NativeEdit* self) { self->refresh(); }), this);
        break;
    }
    targets_ = std::move(targets);
    refresh();
}

void NativeEdit::set_enabled(const std::string& id, bool enabled) {
    auto it = targets_.find(id);
    if (it == targets_.end()) return;
    it->second.page_enabled = enabled;
    gtk_widget_set_sensitive(it->second.item, validate(it->second));
}

bool NativeEdit::focus_in_web_view() const {
    for (GtkWidget* w = gtk_window_get_focus(window_); w; w = gtk_widget_get_parent(w))
        if (is_web_view(w)) return true;
    return false;
}

EditRoute NativeEdit::route(const Target& target) const {
    if (focus_in_web_view()) return target.page_enabled ? EditRoute::web : EditRoute::off;
    return target.native ? EditRoute::native : EditRoute::off;
}

GtkWidget* NativeEdit::native_target(const Target& target) const {
    if (!target.native) return nullptr;
    GtkWidget* focus = gtk_window_get_focus(window_);
    if (!focus || !(GTK_IS_EDITABLE(focus) || GTK_IS_TEXT_VIEW(focus))) return nullptr;
    // As the field itself would offer these actions in its own menu.
    switch (*target.native) {
        case EditAction::cut:
            return has_selection(focus) && is_editable(focus) ? focus : nullptr;
        case EditAction::copy:
            return has_selection(focus) ? focus : nullptr;
        case EditAction::paste:
            return is_editable(focus) ? focus : nullptr;
        case EditAction::select_all:
            return focus;
        case EditAction::undo:
        case EditAction::redo:
            return nullptr;  // GTK 3 text fields have no such action
    }
    return nullptr;
}

bool NativeEdit::validate(const Target& target) const {
    switch (route(target)) {
        case EditRoute::web:
            return true;
        case EditRoute::native:
            return native_target(target) != nullptr;
        case EditRoute::off:
            return false;
    }
    return false;
}

bool NativeEdit::perform(GtkWidget* item) {
    for (auto& [id, target] : targets_) {
        if (target.item != item) continue;
        switch (route(target)) {
            case EditRoute::web:
                emit_command_(id);
                break;
            case EditRoute::native:
                if (GtkWidget* field = native_target(target)) {
                    switch (*target.native) {
                        case EditAction::cut:
                            g_signal_emit_by_name(field, "cut-clipboard");
                            break;
                        case EditAction::copy:
                            g_signal_emit_by_name(field, "copy-clipboard");
                            break;
                        case EditAction::paste:
                            g_signal_emit_by_name(field, "paste-clipboard");
                            break;
                        case EditAction::select_all:
                            if (GTK_IS_EDITABLE(field))
                                gtk_editable_select_region(GTK_EDITABLE(field), 0, -1);
                            else
                                g_signal_emit_by_name(field, "select-all", TRUE);
                            break;
                        case EditAction::undo:
                        case EditAction::redo:
                            break;
                    }
                }
                break;
            case EditRoute::off:
                break;
        }
        return true;
    }
    return false;
}

void NativeEdit::refresh() {
    for (auto& [id, target] : targets_) gtk_widget_set_sensitive(target.item, validate(target));
}

EditRoute NativeEdit::route(const std::string& id) const {
    auto it = targets_.find(id);
    return it == targets_.end() ? EditRoute::off : route(it->second);
}

bool NativeEdit::validate(const std::string& id) const {
    auto it = targets_.find(id);
    return it != targets_.end() && validate(it->second);
}

gboolean NativeEdit::on_can_activate(GtkWidget* item, guint, gpointer data) {
    auto* self = static_cast<NativeEdit*>(data);
    for (auto& [id, target] : self->targets_) {
        if (target.item != item) continue;
        // A key press acts exactly when the route can act now, whatever the
        // item showed when last refreshed.
        bool can = self->validate(target);
        gtk_widget_set_sensitive(item, can);
        if (!can) g_signal_stop_emission_by_name(item, "can-activate-accel");
        return can;
    }
    return FALSE;
}

gboolean NativeEdit::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<NativeEdit*>(data);
    if (event->type == GDK_KEY_RELEASE) return self->swallowed_.erase(event->hardware_keycode) > 0;
    // A key no accelerator takes goes on to the web view, which would cut,
    // copy, paste, select or undo in the page on its own: the very thing the
    // page disabled. Other focus keeps GTK's way (a text field acts natively).
    if (!self->focus_in_web_view()) return FALSE;
    for (auto& [id, target] : self->targets_) {
        if (target.page_enabled || !triggers(target.item, event)) continue;
        self->swallowed_.insert(event->hardware_keycode);
        return TRUE;
    }
    return FALSE;
}

}  // namespace app_menu
