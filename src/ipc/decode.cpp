#include "ipc/decode.hpp"

#include <charconv>

namespace ipc {

namespace detail {

const core::json_reader::Node* text_member(const core::json_reader::Node* object,
                                           std::string_view key) {
    if (!object || object->kind != core::json_reader::Node::Kind::object) return nullptr;
    for (auto it = object->members.rbegin(); it != object->members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

const core::json_reader::Node* text_item(const core::json_reader::Node* array, std::size_t index) {
    if (!array || array->kind != core::json_reader::Node::Kind::array ||
        index >= array->items.size())
        return nullptr;
    return &array->items[index];
}

}  // namespace detail

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + core::describe_json(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + core::describe_json(value) + ", expected " + std::string(expected);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    std::string c(command), k(key);
    return "invalid args `" + k + "` for command `" + c + "`: command " + c +
           " missing required key " + k;
}

std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::expected<Channel, std::string> Decoder<Channel>::decode(DecodeInput in) {
    constexpr std::string_view expected = "a string of the form \"__CHANNEL__:<number>\"";
    if (!in.value.is_string()) return std::unexpected(invalid_type(in.value, expected));
    const auto& text = in.value.get_ref<const std::string&>();
    std::string_view rest(text);
    if (!rest.starts_with(Channel::kPrefix))
        return std::unexpected(invalid_value(in.value, expected));
    rest.remove_prefix(Channel::kPrefix.size());
    // The page's library may write the number with a leading plus sign.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty())
        return std::unexpected(invalid_value(in.value, expected));
    return Channel(id, in.request.channels);
}

}  // namespace ipc
