/*
 * Turns JSON text into a flat tree and reads typed values and records back out of it. The builder
 * makes one forward pass by recursive descent, adding entries in document order, so a container
 * stands just before its contents and stores the index where they end. Strings, keys and numbers
 * keep their bytes in one buffer shared by the tree, and nodes are light cursors into it. A tree
 * can also be made from a library value, and then its errors carry no position. The record readers
 * at the end match object keys or array places to fields and write the results straight into the
 * caller's variables.
 */
#include "core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/encoding.hpp"
#include "core/json_members.hpp"

namespace core::json_reader {
namespace {

// Judges by spelling, not by value: `1e2` and `1.0` are not integers here, though both are whole,
// while `-0` is one.
bool is_integer_literal(std::string_view text) {
    return text.find_first_of(".eE") == std::string_view::npos;
}

// Whether a number whose decimal conversion left the double range is too
// large (rather than too small, which reads as zero): the position of its
// first significant digit relative to the decimal point decides.
bool overflows(std::string_view text) {
    // Skips the sign, so that the mantissa starts at a digit and the positions found in it count
    // digits alone.
    std::size_t at = text.starts_with('-') ? 1 : 0;
    std::size_t exp_at = text.find_first_of("eE");
    std::string_view mantissa =
        text.substr(at, exp_at == std::string_view::npos ? std::string_view::npos : exp_at - at);
    long long exponent = 0;
    if (exp_at != std::string_view::npos) {
        std::string_view e = text.substr(exp_at + 1);
        bool negative = e.starts_with('-');
        if (e.starts_with('-') || e.starts_with('+')) e.remove_prefix(1);
        // A text is shorter than 4 GiB, so its first significant digit lies
        // within 2^32 places of the point: an exponent past this bound
        // decides the matter on its own, however many digits the mantissa
        // has.
        constexpr long long kDeciding = 1LL << 40;
        // The clamp is applied at every digit, so the product stays near 10 * 2^40 and cannot
        // overflow a long long even for an exponent thousands of digits long.
        for (char c : e) exponent = std::min(exponent * 10 + (c - '0'), kDeciding);
        if (negative) exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    std::size_t first = whole.find_first_not_of('0');
    long long magnitude;
    if (first != std::string_view::npos) {
        // The value is taken as 0.ddd times ten to the magnitude: `123.4` gives 3, and with `e400`
        // the sum is 403, so it is too large.
        magnitude = static_cast<long long>(whole.size() - first);
    } else {
        std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
        std::size_t nonzero = fraction.find_first_not_of('0');
        // Zeros alone are zero whatever the exponent says, so `0.00e999` does not overflow.
        if (nonzero == std::string_view::npos) return false;
        // Zeros after the point count downwards: `0.001` gives -2, and with `e-400` the sum is
        // -402, which is too small rather than too large.
        magnitude = -static_cast<long long>(nonzero);
    }
    return magnitude + exponent > 0;
}

// What a number's text reads as, rounded to nearest as the library's reader
// rounds. A value too small for a double is zero of its own sign (as strtod
// gives it), where from_chars leaves the result untouched; a value too large
// never gets here, the reader refuses it.
double number_value(std::string_view text) {
    double value = 0;
    const auto converted = std::from_chars(text.data(), text.data() + text.size(), value);
    if (converted.ec == std::errc::result_out_of_range) return text.starts_with('-') ? -0.0 : 0.0;
    return value;
}

}  // namespace

// Reads a text into a Tree. The cursor is a byte offset; positions are
// worked out from the line starts only when a message needs one, so the
// common path counts nothing per byte.
class Builder {
  public:
    // `text` is viewed, not copied, so it must outlive the builder. A builder serves for one
    // document, since `document` moves the tree out.
    Builder(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    Read<Tree> document() {
        if (s_.size() >= std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(Error{"the text is too large to read", std::nullopt});
        // Most argument texts are arrays of short values; a first guess at
        // the entry count saves the early doublings.
        tree_.entries_.reserve(std::min<std::size_t>(s_.size() / 8 + 1, 1u << 20));
        // The root is at depth 0, as depth counts the arrays and objects around a value.
        if (auto value = parse_value(0); !value) return std::unexpected(value.error());
        skip_blank();
        if (i_ < s_.size()) return std::unexpected(error_next("trailing characters"));
        return std::move(tree_);
    }

  private:
    using Entry = Tree::Entry;
    using Kind = Node::Kind;

    // Correct only because a line start is recorded before the cursor passes it. Line feeds are
    // accepted only between tokens, where `skip_blank` takes them; a raw one inside a string is
    // refused.
    Position here() const { return tree_.position(static_cast<std::uint32_t>(i_)); }
    // The position just past the byte under the cursor (serde-style: a fault
    // is reported where the reader stood after taking the offending byte).
    Position past_current() const {
        // Positions count the bytes taken on the line, so stepping past the offending byte gives
        // its column from one: in `[1 x` the `x` is at offset 3 and is reported at column 4. At
        // the end of the text there is no byte to step past.
        Position at = here();
        if (i_ < s_.size()) ++at.column;
        return at;
    }
    Error error_next(std::string message) const { return {std::move(message), past_current()}; }
    Error error_here(std::string message) const { return {std::move(message), here()}; }

    bool at_end() const { return i_ >= s_.size(); }
    // Unchecked: the caller must have ruled out the end of the text.
    char peek() const { return s_[i_]; }
    // The one place that records line starts. The cursor only moves forward, so they come out
    // ascending and without repeats, as the binary search in `Tree::position` needs.
    void skip_blank() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n')
                tree_.line_starts_.push_back(static_cast<std::uint32_t>(i_ + 1));
            else if (c != ' ' && c != '\t' && c != '\r')
                return;
            ++i_;
        }
    }

    // Gives an index rather than a reference, because the entries may move as more are added.
    std::uint32_t push(Kind kind, std::uint32_t a = 0, std::uint32_t b = 0) {
        tree_.entries_.push_back(Entry{a, b, 0, static_cast<std::uint8_t>(kind)});
        return static_cast<std::uint32_t>(tree_.entries_.size() - 1);
    }
    // Takes the cursor as the end of the value, so it has to run before any blank after the value
    // is skipped.
    void close(std::uint32_t at) { tree_.entries_[at].end = static_cast<std::uint32_t>(i_); }

    // Reads one value and what it holds, leaving the cursor just past it. It calls itself through
    // `parse_items` and `parse_members`, and the depth bound is what limits the stack used.
    ReadStatus parse_value(std::size_t depth) {
        skip_blank();
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        std::uint32_t at = 0;
        switch (peek()) {
            case 'n':
                if (auto lit = literal("null"); !lit) return lit;
                at = push(Kind::null);
                break;
            case 't':
                if (auto lit = literal("true"); !lit) return lit;
                at = push(Kind::boolean, 1);
                break;
            case 'f':
                if (auto lit = literal("false"); !lit) return lit;
                at = push(Kind::boolean, 0);
                break;
            case '"': {
                at = push(Kind::string);
                if (auto text = parse_string(at); !text) return text;
                break;
            }
            case '[':
            case '{': {
                // Tested before the bracket is taken, so the error points at the bracket. With a
                // bound of 2, `[[` passes at depths 0 and 1, and a third bracket, at depth 2, is
                // refused.
                if (depth + 1 > max_depth_)
                    return std::unexpected(error_next(std::string(kTooDeepText)));
                const bool array = peek() == '[';
                ++i_;
                // The container's entry goes in ahead of its contents; its count and end are
                // filled in as they become known.
                at = push(array ? Kind::array : Kind::object);
                if (auto inner = array ? parse_items(depth + 1, at) : parse_members(depth + 1, at);
                    !inner)
                    return inner;
                // Marks one past the last entry inside, so a walk can jump over the whole
                // container. `[1,[2]]` makes entries 0 to 3: the outer array, the 1, the inner
                // array and the 2, and both arrays get 4 here.
                tree_.entries_[at].b = static_cast<std::uint32_t>(tree_.entries_.size());
                break;
            }
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    at = push(Kind::number);
                    if (auto number = parse_number(at); !number) return number;
                    break;
                }
                return std::unexpected(error_next("expected value"));
        }
        close(at);
        return {};
    }

    // Does not look at what follows the word: in `[nullx]` the `x` is left for `parse_items`,
    // which refuses it for want of a comma or bracket.
    ReadStatus literal(std::string_view word) {
        for (char c : word) {
            if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
            if (peek() != c) return std::unexpected(error_next("expected ident"));
            ++i_;
        }
        return {};
    }

    // Starts just past the opening bracket and takes the closing one. An empty array returns early
    // with the count of 0 that `push` gave it.
    ReadStatus parse_items(std::size_t depth, std::uint32_t array) {
        skip_blank();
        if (at_end()) return std::unexpected(error_here("EOF while parsing a list"));
        if (peek() == ']') {
            ++i_;
            return {};
        }
        for (std::uint32_t count = 1;; ++count) {
            if (auto item = parse_value(depth); !item) return item;
            // Looked up afresh by index, since reading the item may have moved the entries.
            tree_.entries_[array].a = count;
            skip_blank();
            if (at_end()) return std::unexpected(error_here("EOF while parsing a list"));
            if (peek() == ']') {
                ++i_;
                return {};
            }
            if (peek() != ',') return std::unexpected(error_next("expected `,` or `]`"));
            ++i_;
            skip_blank();
            // Without this test `[1,]` would fail in `parse_value` with the vaguer "expected
            // value". A text that ends after the comma is left to `parse_value`, which reports the
            // end.
            if (!at_end() && peek() == ']') return std::unexpected(error_next("trailing comma"));
        }
    }

    // Lays down each member as a key entry with its value's entry right behind it, which is the
    // layout `MemberIterator` steps through.
    ReadStatus parse_members(std::size_t depth, std::uint32_t object) {
        skip_blank();
        if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
        if (peek() == '}') {
            ++i_;
            return {};
        }
        for (std::uint32_t count = 1;; ++count) {
            skip_blank();
            if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
            if (peek() != '"') return std::unexpected(error_next("key must be a string"));
            const std::uint32_t key = push(Kind::string);
            if (auto text = parse_string(key); !text) return text;
            close(key);
            // `parse_string` stores a key just as it stores a value; this tag alone tells the two
            // apart afterwards.
            tree_.entries_[key].kind = Tree::kKey;
            skip_blank();
            if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
            if (peek() != ':') return std::unexpected(error_next("expected `:`"));
            ++i_;
            if (auto value = parse_value(depth); !value) return value;
            // Counts members as written, so a repeated key counts each time.
            tree_.entries_[object].a = count;
            skip_blank();
            if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
            if (peek() == '}') {
                ++i_;
                return {};
            }
            if (peek() != ',') return std::unexpected(error_next("expected `,` or `}`"));
            ++i_;
            skip_blank();
            if (!at_end() && peek() == '}') return std::unexpected(error_next("trailing comma"));
        }
    }

    // Keeps the number's text as written, in the tree's bytes.
    ReadStatus parse_number(std::uint32_t at) {
        const std::size_t start = i_;
        // Takes a run of digits and tells whether there was at least one, as JSON demands before
        // and after the point and in the exponent.
        auto digits = [&] {
            const std::size_t from = i_;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
            return i_ > from;
        };
        if (peek() == '-') ++i_;
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        // A leading zero stands alone. In `012` the number ends after the `0`, and the caller then
        // refuses the `1` as an unexpected character.
        if (peek() == '0') {
            ++i_;
        } else if (!digits()) {
            return std::unexpected(error_next("invalid number"));
        }
        if (!at_end() && peek() == '.') {
            ++i_;
            if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
            if (!digits()) return std::unexpected(error_next("invalid number"));
        }
        bool exponent = false;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            exponent = true;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
            if (!digits()) return std::unexpected(error_next("invalid number"));
        }
        const std::string_view text = s_.substr(start, i_ - start);
        // Integers beyond 64 bits are read as floats, so every number must
        // fit a double; one that only underflows reads as zero. Only an
        // exponent or more than 300 digits can leave the double range.
        if (exponent || text.size() > 300) {
            // The converted value is dropped, as this is a range check. Whoever reads the node
            // converts the kept text to the type it wants, so a 64-bit integer is never rounded
            // through a double.
            double value = 0;
            auto converted = std::from_chars(text.data(), text.data() + text.size(), value);
            // Both tests are needed, as from_chars gives the same error at either end of the
            // range: `1e999` is refused here, while `1e-999` is kept and later reads as zero.
            if (converted.ec == std::errc::result_out_of_range && overflows(text))
                return std::unexpected(error_here("number out of range"));
        }
        // The offset is the buffer's length before the append below, so the order of these lines
        // matters.
        tree_.entries_[at].a = static_cast<std::uint32_t>(tree_.bytes_.size());
        tree_.entries_[at].b = static_cast<std::uint32_t>(text.size());
        tree_.bytes_.append(text);
        return {};
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits and leaves the cursor after them. For `00e9` the value goes 0,
    // 0, 14, 14 * 16 + 9 = 233, which is U+00E9. A bad digit is not taken, so the error points at
    // it.
    Read<std::uint32_t> hex4() {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
            int digit = hex(peek());
            if (digit < 0) return std::unexpected(error_next("invalid escape"));
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++i_;
        }
        return value;
    }

    // Encodes without checking for surrogates; the caller has already refused or joined them.
    // U+20AC takes the three-byte branch and gives E2 82 AC.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Appends the string's value to the tree's bytes and records where.
    // Plain runs are copied whole.
    ReadStatus parse_string(std::uint32_t at) {
        ++i_;  // the opening quote
        std::string& out = tree_.bytes_;
        // An offset and not a pointer, because appending may move the buffer.
        const std::size_t from = out.size();
        bool wide = false;  // bytes past ASCII, checked once the string is whole
        for (;;) {
            const std::size_t run = i_;
            while (i_ < s_.size()) {
                // Where char is signed, a byte of 0x80 or more would be negative and be taken for
                // a control character below 0x20; the cast prevents that.
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                wide |= c >= 0x80;
                ++i_;
            }
            out.append(s_.data() + run, i_ - run);
            if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
            const char c = peek();
            if (c == '"') {
                ++i_;
                break;
            }
            if (c != '\\')
                return std::unexpected(
                    error_next("control character (\\u0000-\\u001F) found while parsing a string"));
            ++i_;
            if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
            const char e = peek();
            // Zero can mean "no simple escape" because none of the one-letter escapes stands for
            // NUL. `u` also gives zero and is handled below.
            if (const char escaped = core::json_escape(e)) {
                out += escaped;
                ++i_;
                continue;
            }
            if (e != 'u') return std::unexpected(error_next("invalid escape"));
            ++i_;
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            // The four digits are already taken, so the position is that of the last digit. A low
            // surrogate that follows a high one never gets here, as the branch below takes it.
            if (*cp >= 0xDC00 && *cp <= 0xDFFF)
                return std::unexpected(error_here("lone trailing surrogate in hex escape"));
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                // The bounds test comes first so that both bytes can be read. A text that ends
                // right after a high surrogate is therefore reported as a lone surrogate, not as
                // an early end.
                if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                    return std::unexpected(error_here("lone leading surrogate in hex escape"));
                i_ += 2;
                auto low = hex4();
                if (!low) return std::unexpected(low.error());
                if (*low < 0xDC00 || *low > 0xDFFF)
                    return std::unexpected(error_here("lone leading surrogate in hex escape"));
                *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            wide |= *cp >= 0x80;
            put_utf8(out, *cp);
        }
        // Made only after the last append, since an earlier view could be left pointing at the
        // buffer's old place.
        const std::string_view value(out.data() + from, out.size() - from);
        if (wide && !core::is_valid_utf8(value))
            return std::unexpected(error_here("invalid unicode code point"));
        tree_.entries_[at].a = static_cast<std::uint32_t>(from);
        tree_.entries_[at].b = static_cast<std::uint32_t>(value.size());
        return {};
    }

    std::string_view s_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
    Tree tree_;
};

namespace {

// Places the error at the end of the node's value, or nowhere if the tree has no positions.
Error at_node(std::string message, const Node& node) {
    return {std::move(message), node.end()};
}

// Appends `value` and what it holds to `tree`'s entries and bytes.
void append_json(std::vector<Tree::Entry>& entries, std::string& bytes, const Json& value);

}  // namespace

Tree::Tree() = default;

// The index just after a value and everything it holds: an array or object jumps to its stored
// end, and other values take one entry.
std::uint32_t Tree::next(std::uint32_t at) const {
    const Entry& e = entries_[at];
    const auto kind = static_cast<Node::Kind>(e.kind);
    return kind == Node::Kind::array || kind == Node::Kind::object ? e.b : at + 1;
}

Position Tree::position(std::uint32_t offset) const {
    auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const std::size_t line = static_cast<std::size_t>(after - line_starts_.begin()) + 1;
    const std::uint32_t start = after == line_starts_.begin() ? 0 : *(after - 1);
    return {line, offset - start};
}

// The root is entry 0, as a container is added before its contents. The node points at the tree,
// which must stay alive and in place while the node is used.
Node::Node(const Tree& tree) : tree_(&tree), at_(0) {}

Node::Kind Node::kind() const {
    return static_cast<Kind>(tree_->entries_[at_].kind);
}

// False for nodes of other kinds too, so the kind has to be checked where that matters.
bool Node::boolean() const {
    const auto& e = tree_->entries_[at_];
    return static_cast<Kind>(e.kind) == Kind::boolean && e.a != 0;
}

// A view into the tree's buffer, valid only as long as that is. Empty for kinds other than string
// and number, which looks the same as an empty string.
std::string_view Node::text() const {
    const auto& e = tree_->entries_[at_];
    const auto k = static_cast<Kind>(e.kind);
    if (k != Kind::string && k != Kind::number) return {};
    return std::string_view(tree_->bytes_).substr(e.a, e.b);
}

// Counts direct items or members, not everything nested below; zero for the other kinds.
std::size_t Node::size() const {
    const auto& e = tree_->entries_[at_];
    const auto k = static_cast<Kind>(e.kind);
    return k == Kind::array || k == Kind::object ? e.a : 0;
}

std::optional<Position> Node::end() const {
    if (!tree_->positioned_) return std::nullopt;
    return tree_->position(tree_->entries_[at_].end);
}

// Other kinds give an empty range, so a caller may loop without checking the kind, but cannot tell
// a wrong kind from an empty array.
Node::Range<Node::ItemIterator> Node::items() const {
    if (kind() != Kind::array) return {{tree_, 0}, {tree_, 0}};
    return {{tree_, at_ + 1}, {tree_, tree_->entries_[at_].b}};
}

Node::Range<Node::MemberIterator> Node::members() const {
    if (kind() != Kind::object) return {{tree_, 0}, {tree_, 0}};
    return {{tree_, at_ + 1}, {tree_, tree_->entries_[at_].b}};
}

Node::ItemIterator& Node::ItemIterator::operator++() {
    at_ = tree_->next(at_);
    return *this;
}

// The iterator stands on a key entry, and the member's value is the entry right after it.
Member Node::MemberIterator::operator*() const {
    const auto& key = tree_->entries_[at_];
    std::optional<Position> key_end;
    if (tree_->positioned_) key_end = tree_->position(key.end);
    return Member{std::string_view(tree_->bytes_).substr(key.a, key.b), key_end,
                  Node(tree_, at_ + 1)};
}

Node::MemberIterator& Node::MemberIterator::operator++() {
    // Steps over the key and then the whole value. In `{"a":[1],"b":2}` the key `a` is entry 1 and
    // its array ends at 4, so the next stop is entry 4, the key `b`.
    at_ = tree_->next(at_ + 1);
    return *this;
}

std::string Error::text() const {
    if (!at) return message;
    return message + " at line " + std::to_string(at->line) + " column " +
           std::to_string(at->column);
}

// The tree copies the bytes it keeps, so `text` need not outlive this call.
Read<Tree> parse(std::string_view text, std::size_t max_depth) {
    return Builder(text, max_depth).document();
}

namespace {

// Stores the text as the builder does, by offset and length. The end stays 0, as there is no
// source text to point into.
void append_text(std::vector<Tree::Entry>& entries, std::string& bytes, Node::Kind kind,
                 std::string_view text) {
    entries.push_back({static_cast<std::uint32_t>(bytes.size()),
                       static_cast<std::uint32_t>(text.size()), 0,
                       static_cast<std::uint8_t>(kind)});
    bytes.append(text);
}

// Lays out entries in the same order and shape as the builder, so nodes walk both sorts of tree
// alike.
void append_json(std::vector<Tree::Entry>& entries, std::string& bytes, const Json& value) {
    using Kind = Node::Kind;
    switch (value.type()) {
        case Json::value_t::null:
        // Discarded and binary values have no JSON form and become null.
        case Json::value_t::discarded:
        case Json::value_t::binary:
            entries.push_back({0, 0, 0, static_cast<std::uint8_t>(Kind::null)});
            break;
        case Json::value_t::boolean:
            entries.push_back(
                {value.get<bool>() ? 1u : 0u, 0, 0, static_cast<std::uint8_t>(Kind::boolean)});
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            append_text(entries, bytes, Kind::number, value.dump());
            break;
        case Json::value_t::string:
            append_text(entries, bytes, Kind::string, value.get_ref<const std::string&>());
            break;
        case Json::value_t::array:
        case Json::value_t::object: {
            const bool array = value.is_array();
            // The index is kept because the recursive calls below may move the entries; the end is
            // filled in once the contents are there.
            const auto at = static_cast<std::uint32_t>(entries.size());
            entries.push_back({static_cast<std::uint32_t>(value.size()), 0, 0,
                               static_cast<std::uint8_t>(array ? Kind::array : Kind::object)});
            if (array) {
                for (const Json& item : value) append_json(entries, bytes, item);
            } else {
                for (const auto& [key, item] : value.items()) {
                    append_text(entries, bytes, Kind::string, key);
                    entries.back().kind = Tree::kKey;
                    append_json(entries, bytes, item);
                }
            }
            entries[at].b = static_cast<std::uint32_t>(entries.size());
            break;
        }
    }
}

}  // namespace

Tree from_json(const Json& value) {
    Tree tree;
    // Makes `Node::end` and `key_end` empty, so errors about this tree are reported without a line
    // and column.
    tree.positioned_ = false;
    append_json(tree.entries_, tree.bytes_, value);
    return tree;
}

// Copies one value out into a tree of its own, which no longer depends on the source.
Tree subtree(Node node) {
    const Tree& from = *node.tree_;
    Tree tree;
    tree.positioned_ = from.positioned_;
    // Copied whole, because the entries keep their end offsets in the original text; errors in the
    // copy still name the original line and column.
    tree.line_starts_ = from.line_starts_;
    const std::uint32_t first = node.at_, last = from.next(node.at_);
    // The values' bytes lie in document order, so the subtree's bytes are
    // one run: from the first text it holds to the end of the last.
    std::uint32_t low = std::numeric_limits<std::uint32_t>::max(), high = 0;
    for (std::uint32_t k = first; k < last; ++k) {
        const auto& e = from.entries_[k];
        const auto kind = static_cast<Node::Kind>(e.kind);
        if (e.kind == Tree::kKey || kind == Node::Kind::string || kind == Node::Kind::number) {
            low = std::min(low, e.a);
            high = std::max(high, e.a + e.b);
        }
    }
    // With no text inside, as in `[true]`, low is still the maximum and high is 0; this makes the
    // run empty instead of letting the length wrap around.
    if (low > high) low = high;
    tree.bytes_.assign(from.bytes_, low, high - low);
    tree.entries_.assign(from.entries_.begin() + first, from.entries_.begin() + last);
    // Moves offsets and ends to the new start. Taking `[2]` out of `[1,[2]]` copies entries 2 and
    // 3: the array's end goes from 4 to 2 and the number's offset from 1 to 0. A boolean's `a` is
    // its value and an array's `a` its count, so those stay.
    for (auto& e : tree.entries_) {
        const auto kind = static_cast<Node::Kind>(e.kind);
        if (e.kind == Tree::kKey || kind == Node::Kind::string || kind == Node::Kind::number)
            e.a -= low;
        else if (kind == Node::Kind::array || kind == Node::Kind::object)
            e.b -= first;
    }
    return tree;
}

// Builds the library's value, recursing once for each level of nesting.
Json to_json(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::null:
            return nullptr;
        case Node::Kind::boolean:
            return node.boolean();
        case Node::Kind::string:
            return std::string(node.text());
        case Node::Kind::number: {
            const std::string_view t = node.text();
            // Integers without a sign become unsigned and those with one signed. One that does not
            // fit falls through to a double: 18446744073709551616 is one past the unsigned range
            // and reads as about 1.8e19.
            if (is_integer_literal(t)) {
                if (t.starts_with('-')) {
                    std::int64_t v = 0;
                    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                    if (ec == std::errc() && p == t.data() + t.size()) return v;
                } else {
                    std::uint64_t v = 0;
                    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                    if (ec == std::errc() && p == t.data() + t.size()) return v;
                }
            }
            return number_value(t);
        }
        case Node::Kind::array: {
            Json out = Json::array();
            auto& items = out.get_ref<Json::array_t&>();
            items.reserve(node.size());
            for (Node item : node.items()) items.push_back(to_json(item));
            return out;
        }
        case Node::Kind::object: {
            Json out = Json::object();
            auto& members = out.get_ref<Json::object_t&>();
            // An upper bound, as repeated keys are counted but share one member.
            members.reserve(node.size());
            // A repeated key keeps its first place and takes its last value: `{"a":1,"b":2,"a":3}`
            // gives `a` as 3, then `b` as 2. Nothing else may add to `members` while the index is
            // in use.
            json_detail::MemberIndex index(members);
            for (const Member& m : node.members())
                *index.place(std::string(m.key)).first = to_json(m.value);
            return out;
        }
    }
    return nullptr;
}

// Numbers are shown as they were written, so `1e2` stays `1e2`, and an integer too long for 64
// bits is still called an integer.
std::string describe(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::null:
            return "null";
        case Node::Kind::boolean:
            return std::string("boolean `") + (node.boolean() ? "true" : "false") + "`";
        case Node::Kind::string:
            // Going through the serialiser adds the quotes and escapes, so a line feed in the
            // string cannot break up the message.
            return "string " + dump_json(Json(node.text()));
        case Node::Kind::number:
            return (is_integer_literal(node.text()) ? "integer `" : "floating point `") +
                   std::string(node.text()) + "`";
        case Node::Kind::array:
            return "sequence";
        case Node::Kind::object:
            return "map";
    }
    return "value";
}

// For a value of the wrong kind; `invalid_value` is for one of the right kind that does not fit.
Error invalid_type(const Node& node, std::string_view expected) {
    return at_node("invalid type: " + describe(node) + ", expected " + std::string(expected), node);
}

Error invalid_value(const Node& node, std::string_view expected) {
    return at_node("invalid value: " + describe(node) + ", expected " + std::string(expected),
                   node);
}

Read<bool> read_bool(const Node& node) {
    if (node.kind() != Node::Kind::boolean) return std::unexpected(invalid_type(node, "a boolean"));
    return node.boolean();
}

Read<std::string> read_string(const Node& node) {
    if (node.kind() != Node::Kind::string) return std::unexpected(invalid_type(node, "a string"));
    return std::string(node.text());
}

// Goes by the spelling: `1.0` is an invalid type and `-1` an invalid value. Any minus sign is
// refused, even in `-0`.
Read<std::uint64_t> read_u64(const Node& node) {
    if (node.kind() != Node::Kind::number || !is_integer_literal(node.text()))
        return std::unexpected(invalid_type(node, "u64"));
    if (node.text().starts_with('-')) return std::unexpected(invalid_value(node, "u64"));
    std::uint64_t value = 0;
    const std::string_view t = node.text();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Catches integers past 64 bits, such as 20000000000000000000, which pass the spelling test
    // above.
    if (ec != std::errc() || p != t.data() + t.size())
        return std::unexpected(invalid_value(node, "u64"));
    return value;
}

// Here from_chars takes the minus sign itself. 9223372036854775808, one past the largest value, is
// an invalid value.
Read<std::int64_t> read_i64(const Node& node) {
    if (node.kind() != Node::Kind::number || !is_integer_literal(node.text()))
        return std::unexpected(invalid_type(node, "i64"));
    std::int64_t value = 0;
    const std::string_view t = node.text();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || p != t.data() + t.size())
        return std::unexpected(invalid_value(node, "i64"));
    return value;
}

// Integers are accepted too and rounded to the nearest double: 9007199254740993 reads as
// 9007199254740992.
Read<double> read_f64(const Node& node) {
    if (node.kind() != Node::Kind::number) return std::unexpected(invalid_type(node, "f64"));
    return number_value(node.text());
}

namespace {

// Makes a required field that writes through a reference, so `out` must live as long as the field
// is used. A failed read leaves `out` as it was.
template <class T>
Field stored_field(std::string_view key, T& out, Read<T> (*read)(const Node&)) {
    return {key, true, [&out, read](const Node& n) -> ReadStatus {
                Read<T> value = read(n);
                if (!value) return std::unexpected(std::move(value.error()));
                out = std::move(*value);
                return {};
            }};
}

}  // namespace

Field string_field(std::string_view key, std::string& out) {
    return stored_field(key, out, read_string);
}

Field bool_field(std::string_view key, bool& out) {
    return stored_field(key, out, read_bool);
}

Field u64_field(std::string_view key, std::uint64_t& out) {
    return stored_field(key, out, read_u64);
}

Field i64_field(std::string_view key, std::int64_t& out) {
    return stored_field(key, out, read_i64);
}

Field f64_field(std::string_view key, double& out) {
    return stored_field(key, out, read_f64);
}

Field optional_string_field(std::string_view key, std::optional<std::string>& out) {
    // Not required. A null clears `out`, but an absent key never calls this, so `out` then keeps
    // what it held before.
    return {key, false, [&out](const Node& node) -> ReadStatus {
                if (node.kind() == Node::Kind::null) {
                    out.reset();
                    return {};
                }
                Read<std::string> text = read_string(node);
                if (!text) return std::unexpected(std::move(text.error()));
                out = std::move(*text);
                return {};
            }};
}

namespace {

// A plain list of fields as a FieldSet.
class ListedFields final : public FieldSet {
  public:
    // Views the caller's list without copying it, so the list must outlive this object.
    explicit ListedFields(std::span<const Field> fields) : fields_(fields) {}
    std::size_t size() const override { return fields_.size(); }
    std::string_view key(std::size_t field) const override { return fields_[field].key; }
    bool required(std::size_t field) const override { return fields_[field].required; }
    ReadStatus read(std::size_t field, const Node& value) const override {
        return fields_[field].read(value);
    }

  private:
    std::span<const Field> fields_;
};

}  // namespace

ReadStatus read_record(const Node& node, std::string_view name, std::span<const Field> fields,
                       RecordRules rules) {
    return read_record(node, name, ListedFields(fields), rules);
}

// Reads a record from an object by key or from an array by place. Values go to their targets as
// they are read, so on an error the fields read before it have already been changed.
ReadStatus read_record(const Node& node, std::string_view name, const FieldSet& fields,
                       RecordRules rules) {
    auto located = [&node](Error error) {
        // Fills in a place only where the error has none, so a fault deep inside a value keeps its
        // own, more exact position.
        if (!error.at) error.at = node.end();
        return std::unexpected(std::move(error));
    };
    const std::size_t count = fields.size();
    // Gives `count` for a key that no field has; such members are skipped without an error.
    auto field_of = [&](std::string_view key) {
        std::size_t f = 0;
        while (f < count && fields.key(f) != key) ++f;
        return f;
    };
    if (node.kind() == Node::Kind::object) {
        std::vector<bool> seen(count, false);
        if (rules.refuse_repeats) {
            for (const Member& member : node.members()) {
                const std::size_t f = field_of(member.key);
                if (f == count) continue;
                // Checked before the repeated value is read, so the duplicate is reported at its
                // key even if that value is bad as well.
                if (seen[f])
                    return std::unexpected(
                        Error{"duplicate field `" + std::string(member.key) + "`", member.key_end});
                seen[f] = true;
                if (auto read = fields.read(f, member.value); !read) return located(read.error());
            }
        } else {
            // Each field's last value, read in the order the fields were
            // first given.
            std::vector<std::pair<std::size_t, Node>> given;
            // Where each field stands in `given`; meaningful only once the field has been seen.
            std::vector<std::size_t> place(count);
            for (const Member& member : node.members()) {
                const std::size_t f = field_of(member.key);
                if (f == count) continue;
                if (!seen[f]) {
                    seen[f] = true;
                    place[f] = given.size();
                    given.emplace_back(f, member.value);
                } else {
                    // The earlier value is dropped unread, so a wrong type in it is no error. In
                    // `{"a":1,"b":2,"a":"x"}` field `a` is read once, with "x", and still before
                    // `b`.
                    given[place[f]].second = member.value;
                }
            }
            for (const auto& [f, value] : given)
                if (auto read = fields.read(f, value); !read) return located(read.error());
        }
        // Runs after the values are read, so a bad value is reported ahead of a missing field.
        // Among several missing ones, the first in field order is named.
        for (std::size_t f = 0; f < count; ++f) {
            if (!seen[f] && fields.required(f))
                return std::unexpected(
                    at_node("missing field `" + std::string(fields.key(f)) + "`", node));
        }
        return {};
    }
    if (node.kind() == Node::Kind::array) {
        // The shortest array accepted: every field if the rules say so, else up to the last
        // required one. With fields required, optional, required, optional it becomes 1, then 3,
        // so just the fourth may be left out.
        std::size_t required = rules.array_gives_all ? count : 0;
        for (std::size_t f = required; f < count; ++f)
            if (fields.required(f)) required = f + 1;
        const std::string expected = std::string(name) + " with " + std::to_string(count) +
                                     (count == 1 ? " element" : " elements");
        std::size_t k = 0;
        for (Node item : node.items()) {
            // Met only after the first `count` items were read, so a bad item among them is
            // reported ahead of the length.
            if (k >= count)
                return std::unexpected(at_node("invalid length " + std::to_string(node.size()) +
                                                   ", expected fewer elements in array",
                                               node));
            if (auto read = fields.read(k, item); !read) return located(read.error());
            ++k;
        }
        // Tested after the loop for the same reason: a fault in an item that is present comes
        // before the complaint that others are lacking.
        if (node.size() < required)
            return std::unexpected(at_node(
                "invalid length " + std::to_string(node.size()) + ", expected " + expected, node));
        return {};
    }
    return std::unexpected(invalid_type(node, name));
}

// Walks on to the end instead of stopping at the first match, so a repeated key gives its last
// value, as in `to_json`. A node that is no object has no members and gives nothing.
std::optional<Node> last_member(const Node& object, std::string_view key) {
    std::optional<Node> found;
    for (const Member& m : object.members())
        if (m.key == key) found = m.value;
    return found;
}

}  // namespace core::json_reader
