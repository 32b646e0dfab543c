/*
 * Decodes the page's menu descriptions and states into plain structs and registers the two
 * commands that hand them to the menu bar. Each record is described by a list of fields whose
 * readers write straight into a local struct, and read_menu_record runs that list over an object
 * or an array. Menus reach their items through item_list, and a submenu item uses item_list again,
 * so nesting is handled by recursion. The struct is returned only if the whole record was read;
 * otherwise the caller gets an error text.
 */
#include "app_menu/menus.hpp"

#include <atomic>
#include <span>

namespace app_menu {
namespace {

namespace jr = core::json_reader;
using ipc::Node;

// Menu records are held to the page's reader: a key given twice counts with
// its last value, and the array form gives every field.
constexpr jr::RecordRules kMenuRules{.refuse_repeats = false, .array_gives_all = true};

// A field fault in the arguments' words (no position).
jr::ReadStatus refuse(std::string message) {
    return std::unexpected(jr::Error{std::move(message), std::nullopt});
}

// Reads a record given as an object or as an array of its values in field
// order. An object's entries are taken in the order written (unknown keys
// ignored) and only then are missing fields named, in field order. Its
// failure is the argument decoder's text, which the page reads.
ipc::DecodeResult read_menu_record(Node value, std::string_view name,
                                   std::span<const jr::Field> fields) {
    // Names the record in error texts, as in "struct CommandItem".
    const std::string record = "struct " + std::string(name);
    // Any other kind is refused here, so that the text comes from ipc::type_error.
    if (value.kind() != Node::Kind::object && value.kind() != Node::Kind::array)
        return std::unexpected(ipc::type_error(value, record));
    // Only the message of the reader's error is passed on; a position, if there is one, is
    // dropped.
    if (auto read = jr::read_record(value, record, fields, kMenuRules); !read)
        return std::unexpected(std::move(read.error().message));
    return {};
}

// The reader keeps a reference to `out`, so a Field must not outlive the variable it fills. The
// same holds for the builders below.
jr::Field text(std::string_view name, std::string& out) {
    return {name, true, [&out](const Node& v) -> jr::ReadStatus {
                if (v.kind() != Node::Kind::string) return refuse(ipc::type_error(v, "a string"));
                out = std::string(v.text());
                return {};
            }};
}
// Null is accepted and leaves `out` untouched, which in the decoders' fresh structs means nullopt,
// the same as a missing field.
jr::Field optional_text(std::string_view name, std::optional<std::string>& out) {
    return {name, false, [&out](const Node& v) -> jr::ReadStatus {
                if (v.kind() == Node::Kind::null) return {};
                if (v.kind() != Node::Kind::string) return refuse(ipc::type_error(v, "a string"));
                out = std::string(v.text());
                return {};
            }};
}
// A boolean that may be left out (when not `required`) but never given as null.
jr::Field flag(std::string_view name, bool& out, bool required = false) {
    // When the field may be missing, the struct's default stands: an item without "disabled" stays
    // enabled.
    return {name, required, [&out](const Node& v) -> jr::ReadStatus {
                if (v.kind() != Node::Kind::boolean) return refuse(ipc::type_error(v, "a boolean"));
                out = v.boolean();
                return {};
            }};
}
// Keeps three cases apart: true, false, and no value. For a MenuState the last means that the tick
// is not changed.
jr::Field optional_flag(std::string_view name, std::optional<bool>& out) {
    return {name, false, [&out](const Node& v) -> jr::ReadStatus {
                if (v.kind() == Node::Kind::null) return {};
                if (v.kind() != Node::Kind::boolean) return refuse(ipc::type_error(v, "a boolean"));
                out = v.boolean();
                return {};
            }};
}
// Holds the request by reference too, since the nested decoder needs it.
jr::Field item_list(std::string_view name, std::vector<AppMenuItem>& out,
                    const ipc::Request& request) {
    return {name, true, [&out, &request](const Node& v) -> jr::ReadStatus {
                // Decoding the list leads back to Decoder<AppMenuItem> for its elements, which
                // calls item_list again for a submenu. `out` is replaced only when the whole list
                // was read.
                auto items = ipc::Decoder<std::vector<AppMenuItem>>::decode({v, request});
                if (!items) return refuse(std::move(items.error()));
                out = std::move(*items);
                return {};
            }};
}
// The tag itself, already read: accepted as it stands.
jr::Field tag_field() {
    // The tag needs a place in the list although its value is ignored here: the array form goes by
    // position, and without this entry each value would be read as the field before it.
    return {"type", true, [](const Node&) -> jr::ReadStatus { return {}; }};
}

}  // namespace

// Only command items count; a checkbox with the same id is passed over.
void DeviceImport::mark(const std::vector<AppMenu>& menus) {
    for (const auto& menu : menus)
        for (const auto& item : menu.items)
            if (const auto* c = std::get_if<CommandItem>(&item);
                c && c->id == "insert/insert.iphone") {
                // An item with "disabled": true sets the flag to false. The return leaves both
                // loops, so a later item with this id has no say.
                accept_ = !c->disabled;
                return;
            }
}

// The handlers keep a reference to `device_import`, which must outlive them. `bar` is asked anew
// on each call, so a handler always acts on the current bar.
void register_commands(ipc::Registry& registry, std::function<Bar*()> bar,
                       DeviceImport& device_import) {
    using ipc::Answer;
    registry.add<std::vector<AppMenu>, std::optional<std::string>>(
        "install_app_menus", ipc::Runs::sync, {"menus", "optionsAccelerator"},
        [bar, &device_import](std::vector<AppMenu> menus, std::optional<std::string> accelerator) {
            Bar* target = bar();
            if (!target) return Answer::ok();
            auto installed = target->install(menus, accelerator);
            // A failed installation returns before mark, so the import flag keeps its earlier
            // value.
            if (!installed) return Answer::message(installed.error());
            device_import.mark(menus);
            return Answer::ok();
        });
    registry.add<std::vector<MenuState>>(
        "set_app_menu_states", ipc::Runs::sync, {"states"}, [bar](std::vector<MenuState> states) {
            Bar* target = bar();
            if (!target) return Answer::ok();
            auto set = target->set_states(states);
            return set ? Answer::ok() : Answer::message(set.error());
        });
}

}  // namespace app_menu

namespace ipc {

using app_menu::AppMenuItem;
using app_menu::flag;
using app_menu::item_list;
using app_menu::optional_flag;
using app_menu::optional_text;
using app_menu::read_menu_record;
using app_menu::tag_field;
using app_menu::text;
using Field = core::json_reader::Field;

// Looks at the tag first to pick the alternative, then reads the whole record again with that
// alternative's fields.
std::expected<AppMenuItem, std::string> Decoder<AppMenuItem>::decode(DecodeInput in) {
    using namespace app_menu;
    const Node value = in.node;
    // The item's kind is its "type" field (the first value in the array form).
    std::optional<Node> tag;
    if (value.kind() == Node::Kind::object) {
        // Takes the last "type" if it is given twice, in line with kMenuRules, so the tag chosen
        // here agrees with how the other fields are read.
        tag = core::json_reader::last_member(value, "type");
        if (!tag) return std::unexpected("missing field `type`");
    } else if (value.kind() == Node::Kind::array) {
        if (value.size() == 0)
            return std::unexpected("invalid length 0, expected variant identifier");
        // The size was checked above, so there is a first value to take.
        tag = *value.items().begin();
    } else {
        return std::unexpected(type_error(value, "internally tagged enum AppMenuItem"));
    }
    if (tag->kind() != Node::Kind::string)
        return std::unexpected(type_error(*tag, "variant identifier"));
    const std::string_view type = tag->text();

    DecodeResult read;
    if (type == "command") {
        CommandItem item;
        // The order of the fields is the order of the array form: ["command", "file.save", "Save",
        // null, false] is an enabled command without an accelerator.
        const Field fields[] = {tag_field(), text("id", item.id), text("label", item.label),
                                optional_text("accelerator", item.accelerator),
                                flag("disabled", item.disabled)};
        if (read = read_menu_record(value, "CommandItem", fields); read) return item;
        return std::unexpected(std::move(read.error()));
    }
    if (type == "separator") {
        // A separator has no field but its tag; in the object form other keys, such as an id, are
        // ignored.
        const Field fields[] = {tag_field()};
        if (read = read_menu_record(value, "SeparatorItem", fields); read) return SeparatorItem{};
        return std::unexpected(std::move(read.error()));
    }
    if (type == "checkbox") {
        CheckboxItem item;
        // "checked" stands before "disabled", so an array ending in true, false is a ticked,
        // enabled item. Swapping the two entries would change what existing arrays mean.
        const Field fields[] = {tag_field(),
                                text("id", item.id),
                                text("label", item.label),
                                optional_text("accelerator", item.accelerator),
                                flag("checked", item.checked),
                                flag("disabled", item.disabled)};
        if (read = read_menu_record(value, "CheckboxItem", fields); read) return item;
        return std::unexpected(std::move(read.error()));
    }
    if (type == "submenu") {
        SubmenuItem item;
        // Here "disabled" comes before "items", so in the array form the list is the fifth and
        // last value.
        const Field fields[] = {tag_field(), text("id", item.id), text("label", item.label),
                                flag("disabled", item.disabled),
                                item_list("items", item.items, in.request)};
        if (read = read_menu_record(value, "SubmenuItem", fields); read) return item;
        return std::unexpected(std::move(read.error()));
    }
    // The names are compared exactly: "Command" with a capital ends here too.
    return std::unexpected("unknown variant `" + std::string(type) +
                           "`, expected one of `command`, `separator`, `checkbox`, `submenu`");
}

std::expected<app_menu::AppMenu, std::string> Decoder<app_menu::AppMenu>::decode(DecodeInput in) {
    using namespace app_menu;
    AppMenu menu;
    // A top-level menu has neither a tag nor a "disabled" field; GtkBar::install creates it
    // enabled.
    const Field fields[] = {text("id", menu.id), text("label", menu.label),
                            item_list("items", menu.items, in.request)};
    if (auto read = read_menu_record(in.node, "AppMenu", fields); !read)
        return std::unexpected(std::move(read.error()));
    return menu;
}

std::expected<app_menu::MenuState, std::string> Decoder<app_menu::MenuState>::decode(
    DecodeInput in) {
    using namespace app_menu;
    MenuState state;
    // "enabled" is required, so a state without it is refused and the struct's default of true is
    // not used. As an array, ["view.grid", null, true, false] enables the item, keeps its label
    // and clears its tick.
    const Field fields[] = {text("id", state.id), optional_text("label", state.label),
                            flag("enabled", state.enabled, true),
                            optional_flag("checked", state.checked)};
    if (auto read = read_menu_record(in.node, "MenuState", fields); !read)
        return std::unexpected(std::move(read.error()));
    return state;
}

}  // namespace ipc
