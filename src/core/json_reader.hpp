// A strict JSON reader for the records that stores, raw request headers and
// command arguments carry. Unlike core::parse_json it keeps every key of an object in
// document order (repeats included), remembers where each value ends, limits
// nesting to 128 levels and reads records field by field, so a fault is
// answered the way the page's users expect to read it:
//   missing field `entries` at line 1 column 16
//   duplicate field `enabled` at line 1 column 28
//   invalid type: string "yes", expected a boolean at line 1 column 16
//   trailing characters at line 1 column 3
// Values that did not come from text (arguments a caller built as core::Json)
// have no position, and their messages end without one. The tree is compact
// (see Tree) because the page's command arguments are read into it whole and
// decoded from it directly.
//
// Pure functions over values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"

namespace core::json_reader {

// Line from 1; column in bytes from the start of the line, so "just past the
// third byte of the first line" is line 1 column 3 and an empty text is at
// line 1 column 0.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

class Tree;
struct Member;

// One value of a Tree: a view, valid while the tree lives and is not moved
// from. Cheap to copy.
class Node {
  public:
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

    // The tree's top value.
    Node(const Tree& tree);  // NOLINT: a tree stands for its top value
    Node(const Tree* tree, std::uint32_t at) : tree_(tree), at_(at) {}

    Kind kind() const;
    bool boolean() const;
    // A string's value, or a number exactly as written; empty otherwise.
    std::string_view text() const;
    // How many items or members an array or object holds; 0 otherwise.
    std::size_t size() const;
    // Just past the value; none for values that did not come from text.
    std::optional<Position> end() const;

    class ItemIterator;
    class MemberIterator;
    template <class I>
    struct Range {
        I first, last;
        I begin() const { return first; }
        I end() const { return last; }
    };
    // An array's items in order (none for other values).
    Range<ItemIterator> items() const;
    // An object's members in document order, a key given twice appearing
    // twice (none for other values).
    Range<MemberIterator> members() const;

  private:
    friend Tree subtree(Node node);
    const Tree* tree_;
    std::uint32_t at_;
};

// The parsed value in one flat run of entries, each value followed by its
// items or members, and one run of bytes holding every string, key and
// number text: a value costs sixteen bytes and its text, whatever its kind,
// so a large text reads in one pass into two growing blocks.
class Tree {
  public:
    Tree();
    // True only for a tree moved from: every parsed or copied tree holds a
    // value.
    bool empty() const { return entries_.empty(); }

    // The layout, for the reader and the copies that build trees.
    struct Entry {
        // string, number, key: the bytes' offset and length; array, object:
        // the count and the index just past the last descendant; boolean:
        // the value in `a`.
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        // Byte offset just past the value (or key) in the text.
        std::uint32_t end = 0;
        std::uint8_t kind = 0;  // Node::Kind, or kKey
    };
    static constexpr std::uint8_t kKey = 0xff;

  private:
    friend class Node;
    friend class Builder;
    friend Tree from_json(const Json& value);
    friend Tree subtree(Node node);

    std::uint32_t next(std::uint32_t at) const;
    Position position(std::uint32_t offset) const;

    std::vector<Entry> entries_;
    std::string bytes_;
    // Offsets of the byte after each line feed, for positions.
    std::vector<std::uint32_t> line_starts_;
    bool positioned_ = true;
};

// A key, where the key ends in the text, and the value given for it.
struct Member {
    std::string_view key;
    std::optional<Position> key_end;
    Node value;
};

class Node::ItemIterator {
  public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    ItemIterator() = default;
    ItemIterator(const Tree* tree, std::uint32_t at) : tree_(tree), at_(at) {}
    Node operator*() const { return Node(tree_, at_); }
    ItemIterator& operator++();
    ItemIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const ItemIterator& other) const { return at_ == other.at_; }

  private:
    const Tree* tree_ = nullptr;
    std::uint32_t at_ = 0;
};

class Node::MemberIterator {
  public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    MemberIterator() = default;
    MemberIterator(const Tree* tree, std::uint32_t at) : tree_(tree), at_(at) {}
    Member operator*() const;
    MemberIterator& operator++();
    MemberIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const MemberIterator& other) const { return at_ == other.at_; }

  private:
    const Tree* tree_ = nullptr;
    std::uint32_t at_ = 0;
};

struct Error {
    std::string message;
    std::optional<Position> at;
    // The message followed by " at line L column C" when there is a position.
    std::string text() const;
};

template <class T>
using Read = std::expected<T, Error>;
using ReadStatus = std::expected<void, Error>;

// The nesting bound of every JSON text the program reads (core::parse_json
// holds the library's reader to it as well).
inline constexpr std::size_t kMaxDepth = 128;
// The message of a text nested deeper than its bound allows.
inline constexpr std::string_view kTooDeepText = "recursion limit exceeded";

// Parses one JSON value; only blanks, tabs, carriage returns and line feeds
// may surround it. Strings must be valid UTF-8. Arrays and objects may nest
// `max_depth` levels; one more is refused where it opens, so no text can
// make the reader (or whatever walks the tree) run out of stack. Texts of
// 4 GiB and more are refused.
Read<Tree> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// The same tree for a value parsed elsewhere (no positions).
Tree from_json(const Json& value);
// A copy of one value of a tree and what it holds, positions kept.
Tree subtree(Node node);
// The value as core::Json. A key given twice keeps its first place and its
// last value, as an order-keeping map assigned key by key would.
Json to_json(const Node& node);

// `string "abc"`, `integer `5``, `floating point `1.5``, `boolean `true``,
// `null`, `map`, `sequence`.
std::string describe(const Node& node);
// "invalid type: <describe>, expected <expected>" at the node's end.
Error invalid_type(const Node& node, std::string_view expected);
// "invalid value: <describe>, expected <expected>" at the node's end.
Error invalid_value(const Node& node, std::string_view expected);

Read<bool> read_bool(const Node& node);
Read<std::string> read_string(const Node& node);
// A whole number written without fraction or exponent, 0 to 2^64-1.
Read<std::uint64_t> read_u64(const Node& node);
// A whole number written without fraction or exponent, -2^63 to 2^63-1.
Read<std::int64_t> read_i64(const Node& node);
// Any number.
Read<double> read_f64(const Node& node);

template <class T, class F>
Read<std::vector<T>> read_sequence(const Node& node, F&& item) {
    if (node.kind() != Node::Kind::array) return std::unexpected(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.size());
    for (Node each : node.items()) {
        Read<T> value = item(each);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
    }
    return out;
}

// One field of a record: its key, whether it must be present, and how its
// value is taken (the function stores it where the caller wants it).
struct Field {
    std::string_view key;
    bool required = true;
    std::function<ReadStatus(const Node&)> read;
};

// Required fields stored as read_string, read_bool, read_u64, read_i64 or read_f64
// takes them: `out` receives the value once it has been read.
Field string_field(std::string_view key, std::string& out);
Field bool_field(std::string_view key, bool& out);
Field u64_field(std::string_view key, std::uint64_t& out);
Field i64_field(std::string_view key, std::int64_t& out);
Field f64_field(std::string_view key, double& out);
// An optional text: absent and null both leave `out` empty.
Field optional_string_field(std::string_view key, std::optional<std::string>& out);

// How a record's two forms are held to its fields. The defaults are the
// stored records' rules; command arguments read a repeated key as the
// page's own reader does.
struct RecordRules {
    // A key given twice is refused; otherwise its last value is read, in the
    // place of its first.
    bool refuse_repeats = true;
    // The array form gives every field, not only those up to the last
    // required one.
    bool array_gives_all = false;
};

// The fields of a record as the record reader walks them.
class FieldSet {
  public:
    virtual std::size_t size() const = 0;
    virtual std::string_view key(std::size_t field) const = 0;
    virtual bool required(std::size_t field) const = 0;
    // Takes the value given for the field.
    virtual ReadStatus read(std::size_t field, const Node& value) const = 0;

  protected:
    ~FieldSet() = default;
};

// Reads a record given as an object (keys in any order, unknown keys ignored,
// a key given twice refused, missing required keys named in field order) or
// as an array of its field values in field order (optional fields at the end
// may be left off; extra elements are refused). `name` describes the record
// in messages, e.g. "struct QuickCorrect". Fields are read in document order
// and the first fault is the answer.
ReadStatus read_record(const Node& node, std::string_view name, const FieldSet& fields,
                       RecordRules rules = {});
ReadStatus read_record(const Node& node, std::string_view name, std::span<const Field> fields,
                       RecordRules rules = {});

// The value an object gives for `key`: the last one given; none for a key
// not given and for values that are no object.
std::optional<Node> last_member(const Node& object, std::string_view key);

// Parses `text` and takes the value with `read` (a function of a Node that
// answers Read<T>); the first fault, of either, is the answer.
template <class F>
std::invoke_result_t<F&, const Node&> parse_as(std::string_view text, F&& read) {
    Read<Tree> tree = parse(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read(Node(*tree));
}

}  // namespace core::json_reader
