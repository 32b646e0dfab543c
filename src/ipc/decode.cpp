/*
 * Turns a request's JSON arguments into values for the decoder templates and words their failures.
 * A lookup first gets the arguments as one tree, whichever form the payload has, then takes the
 * last value under the key. Type and value errors describe what was found and what was expected;
 * the argument texts wrap such a reason with the key and the command.
 */
#include "ipc/decode.hpp"

#include <charconv>
#include <unordered_map>

#include "core/keyed_hash.hpp"

namespace ipc {

namespace detail {

std::optional<Node> member(Node object, std::string_view key) {
    return core::json_reader::last_member(object, key);
}

// The map remembers each key's place in the result, so a repeat overwrites the value there and
// keeps the order: a=1, b=2, a=3 gives a=3, b=2.
std::vector<std::pair<std::string_view, Node>> last_members(Node object) {
    std::vector<std::pair<std::string_view, Node>> out;
    out.reserve(object.size());
    // The page's keys: a hash a sender cannot steer.
    std::unordered_map<std::string_view, std::size_t, core::KeyedHash> place;
    for (const auto& m : object.members()) {
        auto [at, fresh] = place.try_emplace(m.key, out.size());
        if (fresh)
            out.emplace_back(m.key, m.value);
        else
            out[at->second].second = m.value;
    }
    return out;
}

// A null result makes every key look absent: decode_one then leaves optional arguments empty and
// fails required ones as missing. The tree converted from Json lives in the caller's variable, so
// later arguments of the same request reuse it, and the returned pointer is good only while that
// variable or the request keeps its tree.
const core::json_reader::Tree* argument_tree(const Request& request,
                                             std::optional<core::json_reader::Tree>& made) {
    if (const auto* tree = std::get_if<core::json_reader::Tree>(&request.payload))
        return tree->empty() ? nullptr : tree;
    if (const auto* json = std::get_if<Json>(&request.payload)) {
        if (!made) made = core::json_reader::from_json(*json);
        return &*made;
    }
    return nullptr;
}

}  // namespace detail

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + core::describe_json(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + core::describe_json(value) + ", expected " + std::string(expected);
}

namespace {

// How core::describe_json describes the value `node` reads as; containers
// are not copied for it.
std::string describe_argument(Node node) {
    switch (node.kind()) {
        case Node::Kind::array:
            return "sequence";
        case Node::Kind::object:
            return "map";
        default:
            return core::describe_json(core::json_reader::to_json(node));
    }
}

}  // namespace

std::string type_error(Node node, std::string_view expected) {
    return "invalid type: " + describe_argument(node) + ", expected " + std::string(expected);
}

std::string value_error(Node node, std::string_view expected) {
    return "invalid value: " + describe_argument(node) + ", expected " + std::string(expected);
}

// Serves only a required key that is absent. A key given as null is present, so its decoder judges
// it.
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

// A non-string is a type error; a string of the wrong form is a value error that describes the
// whole string, not the part left over.
std::expected<Channel, std::string> Decoder<Channel>::decode(DecodeInput in) {
    constexpr std::string_view expected = "a string of the form \"__CHANNEL__:<number>\"";
    if (in.node.kind() != Node::Kind::string) return std::unexpected(type_error(in.node, expected));
    std::string_view rest = in.node.text();
    if (!rest.starts_with(Channel::kPrefix)) return std::unexpected(value_error(in.node, expected));
    rest.remove_prefix(Channel::kPrefix.size());
    // The page's library may write the number with a leading plus sign.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    // The number must fill the rest of the string and fit 32 bits: after the prefix, "+7" gives 7,
    // while "7x" stops early, "4294967296" overflows, and "-1", "++7" and an empty rest do not
    // parse.
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty())
        return std::unexpected(value_error(in.node, expected));
    return Channel(id, in.request.channels);
}

}  // namespace ipc
