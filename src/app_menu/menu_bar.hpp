// The native menu bar: a GtkMenuBar at the top of window "main". It holds the
// application submenu (built once), the page's menus as `install_app_menus`
// describes them, and the window submenu "윈도우". Every ordinary and check
// item reports its choice as "app-menu-command" with the item's id; the
// Quit item asks the close guard; the window submenu's items act on the
// window. Edit items are routed by NativeEdit.
//
// The macOS-only application items (Services, Hide, Hide Others, Show All)
// have no counterpart here and are left out.
//
// Threads: main thread only (asserted).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_menu/accelerator.hpp"
#include "app_menu/menus.hpp"
#include "app_menu/native_edit.hpp"
#include "core/gobject.hpp"
#include "core/json.hpp"
#include "core/keyed_hash.hpp"

namespace app_menu {

inline constexpr const char* kAppMenuTitle = "벨록 에디터";
inline constexpr const char* kWindowMenuTitle = "윈도우";

struct Callbacks {
    // Sends "app-menu-command" {"id": id} to the page; a failure is dropped.
    std::function<void(const std::string& id)> emit_command;
    // The Quit item: an ordinary quit request through the close guard.
    std::function<void()> quit;
};

class GtkBar final : public Bar {
  public:
    // The bar with only the application submenu. Its accelerators work in
    // `window`, which must outlive the bar.
    GtkBar(GtkWindow* window, Callbacks callbacks);
    ~GtkBar() override;
    GtkBar(const GtkBar&) = delete;
    GtkBar& operator=(const GtkBar&) = delete;

    // The GtkMenuBar to pack above the web view.
    GtkWidget* widget() const { return bar_.get(); }
    // Gives the application submenu its title.
    void set_app_menu_name(const std::string& name);

    core::Status install(const std::vector<AppMenu>& menus,
                         const std::optional<std::string>& options_accelerator) override;
    core::Status set_states(const std::vector<MenuState>& states) override;

    // The bar as it stands, for tests and diagnostics: one object per item
    // with "kind", "label", "id", "enabled", "checked", "accelerator" and
    // "items" where they apply.
    core::Json describe() const;

    // Chooses the item that has `id` as a person would; false when none has it.
    bool activate(const std::string& id);

    NativeEdit& native_edit() { return edit_; }

  private:
    // The page's ids: a hash it cannot steer.
    using StatesById = std::unordered_map<std::string, MenuState, core::KeyedHash, std::equal_to<>>;
    enum class Kind { ordinary, check, submenu, predefined, separator };
    GtkWidget* make_item(Kind kind, const std::string& id, const std::string& label, bool enabled);
    GtkWidget* make_submenu(const std::string& id, const std::string& label, bool enabled);
    void append_items(GtkWidget* submenu_item, const std::vector<AppMenuItem>& items);
    void set_accelerator(GtkWidget* item, const std::optional<std::string>& text);
    void apply_states(GtkMenuShell* shell, const StatesById& states);
    GtkWidget* window_submenu();
    void chosen(GtkWidget* item);
    static void on_activate(GtkMenuItem* item, gpointer self);

    GtkWindow* window_;
    Callbacks callbacks_;
    core::glib::Ref<GtkWidget> bar_;
    GtkWidget* app_menu_;
    core::glib::Ref<GtkAccelGroup> accel_group_;
    NativeEdit edit_;
    unsigned next_generated_ = 0;
};

}  // namespace app_menu
