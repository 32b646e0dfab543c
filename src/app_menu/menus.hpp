// The page's menu descriptions and menu states, as `install_app_menus` and
// `set_app_menu_states` receive them, and the menu bar those commands act on.
// Plain data and decoding; no GTK here.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipc/decode.hpp"
#include "ipc/dispatcher.hpp"

namespace app_menu {

struct CommandItem {
    std::string id;
    std::string label;
    std::optional<std::string> accelerator;
    bool disabled = false;
};

struct SeparatorItem {};

struct CheckboxItem {
    std::string id;
    std::string label;
    std::optional<std::string> accelerator;
    bool checked = false;
    bool disabled = false;
};

struct SubmenuItem;

// One entry of a page menu, by its "type": command, separator, checkbox or
// submenu (in that declared order).
using AppMenuItem = std::variant<CommandItem, SeparatorItem, CheckboxItem, SubmenuItem>;

struct SubmenuItem {
    std::string id;
    std::string label;
    bool disabled = false;
    std::vector<AppMenuItem> items;
};

struct AppMenu {
    std::string id;
    std::string label;
    std::vector<AppMenuItem> items;
};

struct MenuState {
    std::string id;
    std::optional<std::string> label;  // applied to command items only
    bool enabled = true;
    std::optional<bool> checked;  // applied to checkbox items only
};

// The native menu bar the two commands act on (the window shell's). Main
// thread only. An error's message is the menu facility's own text.
class Bar {
  public:
    virtual ~Bar() = default;
    virtual core::Status install(const std::vector<AppMenu>& menus,
                                 const std::optional<std::string>& options_accelerator) = 0;
    virtual core::Status set_states(const std::vector<MenuState>& states) = 0;
};

// The device picture import's accept flag, as the installed menus leave it:
// each installation whose menus hold a command item "insert/insert.iphone"
// (the first such item among the menus' own items; nested submenus are not
// searched) sets it to that item's enabled state; an installation without
// one leaves it as it was. False at start. Any thread.
class DeviceImport {
  public:
    void mark(const std::vector<AppMenu>& menus);
    bool accepts() const { return accept_.load(); }

  private:
    std::atomic<bool> accept_{false};
};

// Registers `install_app_menus` and `set_app_menu_states`, both synchronous.
// `bar` answers the current menu bar, or null where there is none (the
// headless driver): both commands then answer null and change nothing.
// Each installation on a bar marks `device_import`.
void register_commands(ipc::Registry& registry, std::function<Bar*()> bar,
                       DeviceImport& device_import);

}  // namespace app_menu

namespace ipc {

template <>
struct Decoder<app_menu::AppMenuItem> {
    static std::expected<app_menu::AppMenuItem, std::string> decode(DecodeInput in);
};
template <>
struct Decoder<app_menu::AppMenu> {
    static std::expected<app_menu::AppMenu, std::string> decode(DecodeInput in);
};
template <>
struct Decoder<app_menu::MenuState> {
    static std::expected<app_menu::MenuState, std::string> decode(DecodeInput in);
};

}  // namespace ipc
