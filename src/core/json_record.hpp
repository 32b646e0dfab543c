// One description per stored record: a table that names each field once,
// with the member that holds it, and gives both the record's JSON writer and
// its reader, so no field can be written without being read back (or read
// without being written). As a table is declared:
//
//   const json_record::Table<Pending> kPending{
//       "struct Pending",
//       {json_record::field<&Pending::id>("id"),
//        json_record::field<&Pending::base_revision>("baseRevision", Presence::defaulted),
//        json_record::field<&Pending::moved_to>("movedTo", Presence::when_set)}};
//
// The writer puts the keys in the table's order; the reader holds the value
// to core::json_reader's record rules (an object in any key order, unknown
// keys ignored, or an array of the values in field order) and its messages.
// A value of another type is written and read by its Codec; a record with a
// table of its own becomes a codec through TableCodec.
//
// Tables are immutable once made; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace core::json_record {

namespace jr = core::json_reader;

// How a field stands in the written record and what the reader asks of it.
enum class Presence : std::uint8_t {
    // Always written; a record without it is refused.
    required,
    // Always written; a record without it keeps the member's default.
    defaulted,
    // Written only when it holds something other than its empty value (an
    // unset optional, false, zero, an empty text); may be left out.
    when_set,
};

// How a value of type T is written and read: `static Json write(const T&)`
// and `static jr::Read<T> read(const jr::Node&)`.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static Json write(const std::string& value) { return value; }
    static jr::Read<std::string> read(const jr::Node& node) { return jr::read_string(node); }
    static constexpr std::string_view kNoun = "a string";
};

template <>
struct Codec<bool> {
    static Json write(bool value) { return value; }
    static jr::Read<bool> read(const jr::Node& node) { return jr::read_bool(node); }
    static constexpr std::string_view kNoun = "a boolean";
};

template <>
struct Codec<std::uint64_t> {
    static Json write(std::uint64_t value) { return value; }
    static jr::Read<std::uint64_t> read(const jr::Node& node) { return jr::read_u64(node); }
    static constexpr std::string_view kNoun = "an unsigned integer";
};

template <>
struct Codec<std::int64_t> {
    static Json write(std::int64_t value) { return value; }
    static jr::Read<std::int64_t> read(const jr::Node& node) { return jr::read_i64(node); }
    static constexpr std::string_view kNoun = "an integer";
};

template <>
struct Codec<double> {
    static Json write(double value) { return value; }
    static jr::Read<double> read(const jr::Node& node) { return jr::read_f64(node); }
    static constexpr std::string_view kNoun = "a number";
};

// Any value, kept as given.
template <>
struct Codec<Json> {
    static Json write(const Json& value) { return value; }
    static jr::Read<Json> read(const jr::Node& node) { return jr::to_json(node); }
};

// Unset is null, and null reads as unset.
template <class T>
struct Codec<std::optional<T>> {
    static Json write(const std::optional<T>& value) {
        return value ? Codec<T>::write(*value) : Json(nullptr);
    }
    static jr::Read<std::optional<T>> read(const jr::Node& node) {
        if (node.kind() == jr::Node::Kind::null) return std::optional<T>();
        auto value = Codec<T>::read(node);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    }
    static constexpr std::string_view kNoun = [] {
        if constexpr (requires { Codec<T>::kNoun; })
            return Codec<T>::kNoun;
        else
            return std::string_view("a value of its type");
    }();
};

template <class T>
struct Codec<std::vector<T>> {
    static Json write(const std::vector<T>& items) {
        Json out = Json::array();
        for (const T& item : items) out.push_back(Codec<T>::write(item));
        return out;
    }
    static jr::Read<std::vector<T>> read(const jr::Node& node) {
        return jr::read_sequence<T>(node,
                                    [](const jr::Node& item) { return Codec<T>::read(item); });
    }
};

// An object of values by key, written in the map's order; a key given
// twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Json write(const std::map<std::string, T>& entries) {
        Json out = Json::object();
        for (const auto& [key, value] : entries) out[key] = Codec<T>::write(value);
        return out;
    }
    static jr::Read<std::map<std::string, T>> read(const jr::Node& node) {
        if (node.kind() != jr::Node::Kind::object)
            return std::unexpected(jr::invalid_type(node, "a map"));
        std::map<std::string, T> out;
        for (const jr::Member& member : node.members()) {
            auto value = Codec<T>::read(member.value);
            if (!value) return std::unexpected(std::move(value.error()));
            out[std::string(member.key)] = std::move(*value);
        }
        return out;
    }
};

// 32-bit whole numbers, as generated messages and window records hold
// them: read as the 64-bit number of the same sign, and a value out of
// range is refused like one of the wrong sign.
template <class I>
struct Integer32Codec {
    using Wide = std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>;
    static Json write(I value) { return value; }
    static jr::Read<I> read(const jr::Node& node) {
        auto value = Codec<Wide>::read(node);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!std::in_range<I>(*value))
            return std::unexpected(jr::invalid_value(node, std::is_signed_v<I> ? "i32" : "u32"));
        return static_cast<I>(*value);
    }
    static constexpr std::string_view kNoun = Codec<Wide>::kNoun;
};

template <>
struct Codec<std::int32_t> : Integer32Codec<std::int32_t> {};
template <>
struct Codec<std::uint32_t> : Integer32Codec<std::uint32_t> {};

template <class R>
class Table;

// One field: its key, its presence, and the writer and reader made for its
// member.
template <class R>
struct Field {
    std::string_view key;
    Presence presence = Presence::required;
    // Adds the member under `key` to `object` (or leaves it out, as the
    // presence says).
    void (*write)(const R& record, const Field& field, Json& object) = nullptr;
    jr::ReadStatus (*read)(const jr::Node& value, R& record) = nullptr;
    // What the field holds, for the short faults of read_plain ("a string").
    std::string_view noun = "a value of its type";
};

namespace detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Value = T;
};

// A const getter, as generated messages have them.
template <class R, class T>
struct MemberOf<T (R::*)() const> {
    using Record = R;
    using Value = std::remove_cvref_t<T>;
};

template <class T>
bool is_empty_value(const T& value) {
    if constexpr (requires { value.has_value(); })
        return !value.has_value();
    else if constexpr (requires { value.empty(); })
        return value.empty();
    else
        return value == T{};
}

template <class C>
constexpr std::string_view noun_of() {
    if constexpr (requires { C::kNoun; })
        return C::kNoun;
    else
        return "a value of its type";
}

// Reads a value with codec `C` and hands it to the record's setter `Set`:
// one taking the value, or a `mutable_` accessor answering a pointer to it.
template <class R, auto Set, class C>
jr::ReadStatus read_through(const jr::Node& node, R& record) {
    auto value = C::read(node);
    if (!value) return std::unexpected(std::move(value.error()));
    if constexpr (std::is_invocable_v<decltype(Set), R&>)
        *(record.*Set)() = std::move(*value);
    else
        (record.*Set)(std::move(*value));
    return {};
}

}  // namespace detail

// The field held in `Member`, written and read by codec `C`.
template <auto Member, class C = Codec<typename detail::MemberOf<decltype(Member)>::Value>>
Field<typename detail::MemberOf<decltype(Member)>::Record> field(
    std::string_view key, Presence presence = Presence::required) {
    using R = typename detail::MemberOf<decltype(Member)>::Record;
    return {key, presence,
            [](const R& record, const Field<R>& f, Json& object) {
                const auto& value = record.*Member;
                if (f.presence == Presence::when_set && detail::is_empty_value(value)) return;
                object[std::string(f.key)] = C::write(value);
            },
            [](const jr::Node& node, R& record) -> jr::ReadStatus {
                auto value = C::read(node);
                if (!value) return std::unexpected(std::move(value.error()));
                record.*Member = std::move(*value);
                return {};
            },
            detail::noun_of<C>()};
}

// The field a record reaches through accessors, as generated messages do:
// `Get`, its const getter, and `Set`, a setter taking the value or a
// `mutable_` accessor answering a pointer to it.
template <auto Get, auto Set, class C = Codec<typename detail::MemberOf<decltype(Get)>::Value>>
Field<typename detail::MemberOf<decltype(Get)>::Record> accessor_field(
    std::string_view key, Presence presence = Presence::required) {
    using R = typename detail::MemberOf<decltype(Get)>::Record;
    return {key, presence,
            [](const R& record, const Field<R>& f, Json& object) {
                const auto& value = (record.*Get)();
                if (f.presence == Presence::when_set && detail::is_empty_value(value)) return;
                object[std::string(f.key)] = C::write(value);
            },
            &detail::read_through<R, Set, C>, detail::noun_of<C>()};
}

// A field the record says is set or not (`Has`), as a generated message's
// embedded records and optional numbers are: unset is written as null (or
// left out, when_set), and null is read as nothing given.
template <auto Has, auto Get, auto Set,
          class C = Codec<typename detail::MemberOf<decltype(Get)>::Value>>
Field<typename detail::MemberOf<decltype(Get)>::Record> optional_accessor_field(
    std::string_view key, Presence presence = Presence::required) {
    using R = typename detail::MemberOf<decltype(Get)>::Record;
    return {key, presence,
            [](const R& record, const Field<R>& f, Json& object) {
                if ((record.*Has)())
                    object[std::string(f.key)] = C::write((record.*Get)());
                else if (f.presence != Presence::when_set)
                    object[std::string(f.key)] = nullptr;
            },
            [](const jr::Node& node, R& record) -> jr::ReadStatus {
                if (node.kind() == jr::Node::Kind::null) return {};
                return detail::read_through<R, Set, C>(node, record);
            },
            detail::noun_of<C>()};
}

template <class R>
class Table {
  public:
    // `name` describes the record in the reader's messages, e.g.
    // "struct Pending".
    Table(std::string_view name, std::initializer_list<Field<R>> fields, jr::RecordRules rules = {})
        : name_(name), fields_(fields), rules_(rules) {}

    std::string_view name() const { return name_; }
    std::span<const Field<R>> fields() const { return fields_; }

    // The record as an object, keys in field order.
    Json write(const R& record) const {
        Json out = Json::object();
        for (const Field<R>& f : fields_) f.write(record, f, out);
        return out;
    }

    // The fields the value gives, read over what `record` holds.
    jr::ReadStatus read_into(const jr::Node& node, R& record) const {
        return jr::read_record(node, name_, Bound(*this, record), rules_);
    }

    // A record made with its defaults and the fields the value gives.
    jr::Read<R> read(const jr::Node& node) const {
        R record{};
        if (auto read = read_into(node, record); !read) return std::unexpected(read.error());
        return record;
    }

  private:
    // The table's fields reading into one record.
    class Bound final : public jr::FieldSet {
      public:
        Bound(const Table& table, R& record) : table_(table), record_(record) {}
        std::size_t size() const override { return table_.fields_.size(); }
        std::string_view key(std::size_t f) const override { return table_.fields_[f].key; }
        bool required(std::size_t f) const override {
            return table_.fields_[f].presence == Presence::required;
        }
        jr::ReadStatus read(std::size_t f, const jr::Node& value) const override {
            return table_.fields_[f].read(value, record_);
        }

      private:
        const Table& table_;
        R& record_;
    };

    std::string_view name_;
    std::vector<Field<R>> fields_;
    jr::RecordRules rules_;
};

// The codec of a record that has a table: `kTable` (a reference to a table
// with static storage).
template <class R, const Table<R>& kTable>
struct TableCodec {
    static Json write(const R& record) { return kTable.write(record); }
    static jr::Read<R> read(const jr::Node& node) { return kTable.read(node); }
};

// The record as an object with its keys in `order` (indexes into the
// table's fields, each once): for a record whose stored form lists its keys
// in another order than its array form gives its values.
template <class R>
Json write_in_order(const Table<R>& table, const R& record,
                    std::initializer_list<std::size_t> order) {
    Json out = Json::object();
    for (std::size_t f : order) table.fields()[f].write(record, table.fields()[f], out);
    return out;
}

// Reads a record that has always answered short faults of its own rather
// than the positioned ones of read_record: only an object is taken (else
// `not_object`), a key given twice gives its last value, unknown keys are
// ignored, and the required fields are looked at before the others, each
// group in table order. The first fault is the answer, of kind invalid: "missing field
// `kind`", "`kind` is not a string" (the field's noun) for a value of
// another type, or a codec's own words ("unknown variant `x`") for a value
// it refuses.
template <class R>
core::Result<R> read_plain(const Table<R>& table, const jr::Node& node,
                           std::string_view not_object) {
    if (node.kind() != jr::Node::Kind::object)
        return core::fail(core::Error::Kind::invalid, std::string(not_object));
    R record{};
    for (bool required : {true, false}) {
        for (const Field<R>& f : table.fields()) {
            if ((f.presence == Presence::required) != required) continue;
            auto given = jr::last_member(node, f.key);
            if (!given) {
                if (required)
                    return core::fail(core::Error::Kind::invalid,
                                      "missing field `" + std::string(f.key) + "`");
                continue;
            }
            if (auto read = f.read(*given, record); !read) {
                const std::string& said = read.error().message;
                // The reader's own type and value faults become the
                // field's; a codec's own words stand.
                if (said.starts_with("invalid type") || said.starts_with("invalid value"))
                    return core::fail(core::Error::Kind::invalid,
                                      "`" + std::string(f.key) + "` is not " + std::string(f.noun));
                return core::fail(core::Error::Kind::invalid, said);
            }
        }
    }
    return record;
}

}  // namespace core::json_record
