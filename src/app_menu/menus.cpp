#include "app_menu/menus.hpp"

#include <atomic>
#include <span>

namespace app_menu {
namespace {

using core::Json;
template <class T>
using Decoded = std::expected<T, std::string>;

// One field of a record: its name, whether it may be left out, and how its
// value is taken.
struct Field {
    std::string_view name;
    bool required;
    std::function<std::expected<void, std::string>(const Json&)> take;
};

// Reads a record given as an object or as an array of its values in field
// order. As the page's JSON reader does: an object's entries are taken in the
// order written (unknown keys ignored) and only then are missing fields named,
// in field order.
std::expected<void, std::string> read_record(const Json& value, std::string_view name,
                                             std::span<const Field> fields) {
    if (value.is_object()) {
        std::vector<bool> seen(fields.size());
        for (const auto& [key, item] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != key) continue;
                seen[i] = true;
                if (auto taken = fields[i].take(item); !taken) return taken;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && fields[i].required)
                return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
        return {};
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= value.size())
                return std::unexpected("invalid length " + std::to_string(i) +
                                       ", expected struct " + std::string(name) + " with " +
                                       std::to_string(fields.size()) +
                                       (fields.size() == 1 ? " element" : " elements"));
            if (auto taken = fields[i].take(value[i]); !taken) return taken;
        }
        if (value.size() > fields.size())
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected fewer elements in array");
        return {};
    }
    return std::unexpected(ipc::invalid_type(value, "struct " + std::string(name)));
}

Field text(std::string_view name, std::string& out) {
    return {name, true, [&out](const Json& v) -> std::expected<void, std::string> {
                if (!v.is_string()) return std::unexpected(ipc::invalid_type(v, "a string"));
                out = v.get<std::string>();
                return {};
            }};
}
Field optional_text(std::string_view name, std::optional<std::string>& out) {
    return {name, false, [&out](const Json& v) -> std::expected<void, std::string> {
                if (v.is_null()) return {};
                if (!v.is_string()) return std::unexpected(ipc::invalid_type(v, "a string"));
                out = v.get<std::string>();
                return {};
            }};
}
// A boolean that may be left out (when not `required`) but never given as null.
Field flag(std::string_view name, bool& out, bool required = false) {
    return {name, required, [&out](const Json& v) -> std::expected<void, std::string> {
                if (!v.is_boolean()) return std::unexpected(ipc::invalid_type(v, "a boolean"));
                out = v.get<bool>();
                return {};
            }};
}
Field optional_flag(std::string_view name, std::optional<bool>& out) {
    return {name, false, [&out](const Json& v) -> std::expected<void, std::string> {
                if (v.is_null()) return {};
                if (!v.is_boolean()) return std::unexpected(ipc::invalid_type(v, "a boolean"));
                out = v.get<bool>();
                return {};
            }};
}
Field item_list(std::string_view name, std::vector<AppMenuItem>& out, const ipc::Request& request) {
    return {name, true, [&out, &request](const Json& v) -> std::expected<void, std::string> {
                const auto tree = core::json_reader::from_json(v);
                auto items = ipc::Decoder<std::vector<AppMenuItem>>::decode({tree, request});
                if (!items) return std::unexpected(std::move(items.error()));
                out = std::move(*items);
                return {};
            }};
}
// The tag itself, already read: accepted as it stands.
Field tag_field() {
    return {"type", true, [](const Json&) -> std::expected<void, std::string> { return {}; }};
}

}  // namespace

namespace {
std::atomic<bool> device_import_accept{false};
}  // namespace

void mark_device_import(const std::vector<AppMenu>& menus) {
    for (const auto& menu : menus)
        for (const auto& item : menu.items)
            if (const auto* c = std::get_if<CommandItem>(&item);
                c && c->id == "insert/insert.iphone") {
                device_import_accept = !c->disabled;
                return;
            }
}

bool device_import_accepts() {
    return device_import_accept.load();
}

void register_commands(ipc::Registry& registry, std::function<Bar*()> bar) {
    using ipc::Answer;
    registry.add<std::vector<AppMenu>, std::optional<std::string>>(
        "install_app_menus", ipc::Runs::sync, {"menus", "optionsAccelerator"},
        [bar](std::vector<AppMenu> menus, std::optional<std::string> accelerator) {
            Bar* target = bar();
            if (!target) return Answer::ok();
            auto error = target->install(menus, accelerator);
            return error ? Answer::message(std::move(*error)) : Answer::ok();
        });
    registry.add<std::vector<MenuState>>(
        "set_app_menu_states", ipc::Runs::sync, {"states"}, [bar](std::vector<MenuState> states) {
            Bar* target = bar();
            if (!target) return Answer::ok();
            auto error = target->set_states(states);
            return error ? Answer::message(std::move(*error)) : Answer::ok();
        });
}

}  // namespace app_menu

namespace ipc {

using app_menu::AppMenuItem;
using app_menu::Field;
using app_menu::flag;
using app_menu::item_list;
using app_menu::optional_flag;
using app_menu::optional_text;
using app_menu::read_record;
using app_menu::tag_field;
using app_menu::text;

std::expected<AppMenuItem, std::string> Decoder<AppMenuItem>::decode(DecodeInput in) {
    using namespace app_menu;
    // Menus are small: their records are read from the value as core::Json.
    const Json value = core::json_reader::to_json(in.node);
    // The item's kind is its "type" field (the first value in the array form).
    const Json* tag = nullptr;
    if (value.is_object()) {
        auto it = value.find("type");
        if (it == value.end()) return std::unexpected("missing field `type`");
        tag = &*it;
    } else if (value.is_array()) {
        if (value.empty())
            return std::unexpected("invalid length 0, expected variant identifier");
        tag = &value[0];
    } else {
        return std::unexpected(invalid_type(value, "internally tagged enum AppMenuItem"));
    }
    if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
    const std::string& type = tag->get_ref<const std::string&>();

    std::expected<void, std::string> read;
    if (type == "command") {
        CommandItem item;
        const Field fields[] = {tag_field(), text("id", item.id), text("label", item.label),
                                optional_text("accelerator", item.accelerator),
                                flag("disabled", item.disabled)};
        if (read = read_record(value, "CommandItem", fields); read) return item;
        return std::unexpected(std::move(read.error()));
    }
    if (type == "separator") {
        const Field fields[] = {tag_field()};
        if (read = read_record(value, "SeparatorItem", fields); read) return SeparatorItem{};
        return std::unexpected(std::move(read.error()));
    }
    if (type == "checkbox") {
        CheckboxItem item;
        const Field fields[] = {tag_field(),
                                text("id", item.id),
                                text("label", item.label),
                                optional_text("accelerator", item.accelerator),
                                flag("checked", item.checked),
                                flag("disabled", item.disabled)};
        if (read = read_record(value, "CheckboxItem", fields); read) return item;
        return std::unexpected(std::move(read.error()));
    }
    if (type == "submenu") {
        SubmenuItem item;
        const Field fields[] = {tag_field(), text("id", item.id), text("label", item.label),
                                flag("disabled", item.disabled),
                                item_list("items", item.items, in.request)};
        if (read = read_record(value, "SubmenuItem", fields); read) return item;
        return std::unexpected(std::move(read.error()));
    }
    return std::unexpected("unknown variant `" + type +
                           "`, expected one of `command`, `separator`, `checkbox`, `submenu`");
}

std::expected<app_menu::AppMenu, std::string> Decoder<app_menu::AppMenu>::decode(DecodeInput in) {
    using namespace app_menu;
    const Json value = core::json_reader::to_json(in.node);
    AppMenu menu;
    const Field fields[] = {text("id", menu.id), text("label", menu.label),
                            item_list("items", menu.items, in.request)};
    if (auto read = read_record(value, "AppMenu", fields); !read)
        return std::unexpected(std::move(read.error()));
    return menu;
}

std::expected<app_menu::MenuState, std::string> Decoder<app_menu::MenuState>::decode(
    DecodeInput in) {
    using namespace app_menu;
    const Json value = core::json_reader::to_json(in.node);
    MenuState state;
    const Field fields[] = {text("id", state.id), optional_text("label", state.label),
                            flag("enabled", state.enabled, true),
                            optional_flag("checked", state.checked)};
    if (auto read = read_record(value, "MenuState", fields); !read)
        return std::unexpected(std::move(read.error()));
    return state;
}

}  // namespace ipc
