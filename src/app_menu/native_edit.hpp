// Edit menu targets: every command item of the page's "edit" menu decides at
// the moment of choice (and of validation) where it acts. Focus in the web
// view: the page acts, through "app-menu-command" with the item's id, when the
// page enables the item. Focus in a GTK text field: the field acts natively
// (cut, copy, paste, select all; GTK text fields have no undo or redo action)
// and the page hears nothing. Otherwise the item does nothing. Items are
// enabled exactly when their route can act. With the focus in the web view, the
// key equivalent of an item the page disables is swallowed whole: neither the
// page nor WebKit's own editing sees the key.
//
// Threads: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_menu/menus.hpp"

namespace app_menu {

enum class EditRoute { web, native, off };
enum class EditAction { cut, copy, paste, select_all, undo, redo };

// The native action for an item id, chosen by the part after its last "/"
// ("edit.copy" -> copy), compared exactly.
std::optional<EditAction> native_action(std::string_view id);

class NativeEdit {
  public:
    NativeEdit(GtkWindow* window, std::function<void(const std::string&)> emit_command);
    ~NativeEdit();
    NativeEdit(const NativeEdit&) = delete;
    NativeEdit& operator=(const NativeEdit&) = delete;

    // Binds the command items of the first menu whose id is "edit"; the native
    // Edit submenu is the bar's entry at that menu's index + 1. Replaces every
    // earlier binding. Stops the program when called off the main thread.
    void install(GtkMenuShell* bar, const std::vector<AppMenu>& menus);
    // The page's enabled flag for `id`; the item then shows what it can do now.
    void set_enabled(const std::string& id, bool enabled);
    // Routes the choice of `item`; false when the item is not bound here.
    bool perform(GtkWidget* item);
    // Brings every bound item's enabled state up to date (focus moved, the
    // Edit menu opens).
    void refresh();

    EditRoute route(const std::string& id) const;
    bool validate(const std::string& id) const;
    std::size_t bound() const { return targets_.size(); }

  private:
    struct Target {
        GtkWidget* item;
        std::optional<EditAction> native;
        bool page_enabled;
    };
    bool focus_in_web_view() const;
    EditRoute route(const Target& target) const;
    GtkWidget* native_target(const Target& target) const;
    bool validate(const Target& target) const;
    static gboolean on_can_activate(GtkWidget* item, guint signal, gpointer self);
    static gboolean on_key(GtkWidget* window, GdkEventKey* event, gpointer self);

    GtkWindow* window_;
    std::function<void(const std::string&)> emit_command_;
    std::map<std::string, Target> targets_;
    // Hardware keycodes whose press was swallowed; their release is too.
    std::set<guint16> swallowed_;
};

}  // namespace app_menu
