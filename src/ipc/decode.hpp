// Argument decoding. Each command argument is read from the JSON object under
// its camelCase key, in the order the command lists them; the first failure
// stops decoding with the shell's text naming the key and the command.
//
// Types a command may take: bool, std::string, std::int64_t, std::uint32_t,
// std::uint64_t, double, core::Json (any value), std::vector<T>,
// std::map<std::string, T> (a repeated key: the last value), std::optional<T>
// (a missing key or null is absent), ipc::Channel, and ipc::Raw (the whole
// raw body; takes no key). Modules add their own records by specialising
// ipc::Decoder, records they also store through ReaderDecoder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_record.hpp"
#include "ipc/request.hpp"

namespace ipc {

using core::json_reader::Node;

// What a decoder sees: the value as the arguments' tree holds it, a repeated
// key standing as often as it was given, and the request (channels need its
// sink). A decoder with no rule of its own for repeated keys takes the last
// value given for a key.
struct DecodeInput {
    Node node;
    const Request& request;
};

namespace detail {

// The value an object gives for `key`: the last one given.
std::optional<Node> member(Node object, std::string_view key);
// An object's keys in the order of their first appearance, each with the
// last value given for it.
std::vector<std::pair<std::string_view, Node>> last_members(Node object);
// The tree of the request's arguments: the one read from the page's text,
// or one made once (in `made`) from arguments given as core::Json; none for
// a raw body.
const core::json_reader::Tree* argument_tree(const Request& request,
                                             std::optional<core::json_reader::Tree>& made);

}  // namespace detail

using DecodeResult = std::expected<void, std::string>;

template <class T>
struct Decoder;  // static std::expected<T, std::string> decode(DecodeInput);

std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
// The same texts for a value of the arguments' tree; numbers are described
// as core::describe_json describes the value they read as.
// (Named apart from core::json_reader's invalid_type, which answers an Error.)
std::string type_error(Node node, std::string_view expected);
std::string value_error(Node node, std::string_view expected);

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view reason);

// Plain values need no request: their decoders also `read` a bare node.
template <>
struct Decoder<bool> {
    static std::expected<bool, std::string> read(Node node) {
        if (node.kind() != Node::Kind::boolean)
            return std::unexpected(type_error(node, "a boolean"));
        return node.boolean();
    }
    static std::expected<bool, std::string> decode(DecodeInput in) { return read(in.node); }
};

template <>
struct Decoder<std::string> {
    static std::expected<std::string, std::string> read(Node node) {
        if (node.kind() != Node::Kind::string) return std::unexpected(type_error(node, "a string"));
        return std::string(node.text());
    }
    static std::expected<std::string, std::string> decode(DecodeInput in) { return read(in.node); }
};

template <>
struct Decoder<double> {
    static std::expected<double, std::string> decode(DecodeInput in) {
        if (in.node.kind() != Node::Kind::number)
            return std::unexpected(type_error(in.node, "f64"));
        return core::json_reader::to_json(in.node).get<double>();
    }
};

template <>
struct Decoder<Json> {
    static std::expected<Json, std::string> decode(DecodeInput in) {
        return core::json_reader::to_json(in.node);
    }
};

// Integers: a JSON integer within the type's range. A number with a fraction
// part, or written as a float, is not an integer.
template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)struct Decoder<I> {
    static std::string type_name() {
        return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
    }
    static std::expected<I, std::string> decode(DecodeInput in) { return read(in.node); }
    static std::expected<I, std::string> read(Node node) {
        if (node.kind() != Node::Kind::number)
            return std::unexpected(type_error(node, type_name()));
        // A number reads as the value it stands for, without allocating.
        const Json v = core::json_reader::to_json(node);
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return std::unexpected(invalid_value(v, type_name()));
            return static_cast<I>(u);
        }
        if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (s < 0) return std::unexpected(invalid_value(v, type_name()));
                if (static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max())
                    return std::unexpected(invalid_value(v, type_name()));
            } else {
                if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max())
                    return std::unexpected(invalid_value(v, type_name()));
            }
            return static_cast<I>(s);
        }
        return std::unexpected(invalid_type(v, type_name()));
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> decode(DecodeInput in) {
        if (in.node.kind() != Node::Kind::array)
            return std::unexpected(type_error(in.node, "a sequence"));
        std::vector<T> out;
        out.reserve(in.node.size());
        for (Node item : in.node.items()) {
            auto v = Decoder<T>::decode({item, in.request});
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
    static std::expected<std::map<std::string, T>, std::string> decode(DecodeInput in) {
        if (in.node.kind() != Node::Kind::object)
            return std::unexpected(type_error(in.node, "a map"));
        std::map<std::string, T> out;
        for (const auto& [key, item] : detail::last_members(in.node)) {
            auto v = Decoder<T>::decode({item, in.request});
            if (!v) return std::unexpected(v.error());
            out.emplace(key, std::move(*v));
        }
        return out;
    }
};

template <>
struct Decoder<Channel> {
    static std::expected<Channel, std::string> decode(DecodeInput in);
};

// The decoder of a record that its module reads with core::json_reader, so
// that an argument is held to the rules of the stored record, its rule for
// a repeated key included. The message is the reader's, without a position.
// Used as
//   template <> struct Decoder<R> : ReaderDecoder<R, &read_r> {};
template <class T, core::json_reader::Read<T> (*read_value)(const core::json_reader::Node&)>
struct ReaderDecoder {
    static std::expected<T, std::string> decode(DecodeInput in) {
        auto value = read_value(in.node);
        if (!value) return std::unexpected(std::move(value.error().message));
        return std::move(*value);
    }
};

// A field codec (core::json_record) for a record read as a command
// argument: the value is taken as the argument decoder of T takes it, in its
// words, and written as the record table's own codec writes it.
template <class T>
struct ArgumentCodec {
    static Json write(const T& value) { return core::json_record::Codec<T>::write(value); }
    static core::json_reader::Read<T> read(const Node& node) {
        auto value = Decoder<T>::read(node);
        if (!value) return std::unexpected(core::json_reader::Error{std::move(value.error()), {}});
        return std::move(*value);
    }
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

// Decodes one argument into `slot`; on failure fills `error` and answers false.
template <class T>
bool decode_one(Request& request, std::string_view command, std::string_view key,
                std::optional<T>& slot, std::string& error,
                std::optional<core::json_reader::Tree>& made) {
    if constexpr (std::is_same_v<T, Raw>) {
        slot.emplace(Raw{std::move(request.payload), std::move(request.headers)});
        return true;
    } else {
        std::optional<Node> value;
        if (const auto* args = argument_tree(request, made)) value = member(*args, key);
        if constexpr (IsOptional<T>::value) {
            if (!value || value->kind() == Node::Kind::null) {
                slot.emplace(std::nullopt);
                return true;
            }
            auto v = Decoder<typename IsOptional<T>::Inner>::decode({*value, request});
            if (!v) {
                error = invalid_arg_text(command, key, v.error());
                return false;
            }
            slot.emplace(std::move(*v));
            return true;
        } else {
            if (!value) {
                error = missing_key_text(command, key);
                return false;
            }
            auto v = Decoder<T>::decode({*value, request});
            if (!v) {
                error = invalid_arg_text(command, key, v.error());
                return false;
            }
            slot.emplace(std::move(*v));
            return true;
        }
    }
}

// GCC 12 takes the payload variant of a decoded Raw, moved out of its
// engaged optional, for maybe uninitialised (a false positive of its variant
// analysis once the shared body joined the variant).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class... A, std::size_t... I>
std::expected<std::tuple<A...>, std::string> decode_all(
    Request& request, std::string_view command,
    const std::array<std::string_view, sizeof...(A)>& keys, std::index_sequence<I...>) {
    std::tuple<std::optional<A>...> slots;
    std::string error;
    std::optional<core::json_reader::Tree> made;
    bool ok =
        (true && ... && decode_one<A>(request, command, keys[I], std::get<I>(slots), error, made));
    if (!ok) return std::unexpected(std::move(error));
    // Built in place: GCC 12 warns, wrongly, about moving a temporary tuple
    // that holds a raw body.
    return std::expected<std::tuple<A...>, std::string>(std::in_place,
                                                        std::move(*std::get<I>(slots))...);
}
#pragma GCC diagnostic pop

}  // namespace detail

// Decodes the arguments `A...` under `keys`, in order.
template <class... A>
std::expected<std::tuple<A...>, std::string> decode_args(
    Request& request, std::string_view command,
    const std::array<std::string_view, sizeof...(A)>& keys) {
    return detail::decode_all<A...>(request, command, keys, std::index_sequence_for<A...>{});
}

}  // namespace ipc
