#include "core/json_reader.hpp"

#include <charconv>
#include <utility>

#include "core/encoding.hpp"

namespace core::json_reader {
namespace {

bool is_integer_literal(std::string_view text) {
    return text.find_first_of(".eE") == std::string_view::npos;
}

// Whether a number whose decimal conversion left the double range is too
// large (rather than too small, which reads as zero): the position of its
// first significant digit relative to the decimal point decides.
bool overflows(std::string_view text) {
    std::size_t at = text.starts_with('-') ? 1 : 0;
    std::size_t exp_at = text.find_first_of("eE");
    std::string_view mantissa =
        text.substr(at, exp_at == std::string_view::npos ? std::string_view::npos : exp_at - at);
    long long exponent = 0;
    if (exp_at != std::string_view::npos) {
        std::string_view e = text.substr(exp_at + 1);
        bool negative = e.starts_with('-');
        if (e.starts_with('-') || e.starts_with('+')) e.remove_prefix(1);
        // Exponents beyond this bound decide the matter on their own.
        for (char c : e) {
            if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (negative) exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    std::size_t first = whole.find_first_not_of('0');
    long long magnitude;
    if (first != std::string_view::npos) {
        magnitude = static_cast<long long>(whole.size() - first);
    } else {
        std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
        std::size_t nonzero = fraction.find_first_not_of('0');
        if (nonzero == std::string_view::npos) return false;
        magnitude = -static_cast<long long>(nonzero);
    }
    return magnitude + exponent > 0;
}

class Parser {
  public:
    Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    Read<Node> document() {
        auto value = parse_value(0);
        if (!value) return value;
        skip_blank();
        if (i_ < s_.size()) return std::unexpected(error_next("trailing characters"));
        return value;
    }

  private:
    Position here() const { return {line_, i_ - line_start_}; }
    // The position just past the byte under the cursor (serde-style: a fault
    // is reported where the reader stood after taking the offending byte).
    Position past_current() const {
        return i_ < s_.size() ? Position{line_, i_ - line_start_ + 1} : here();
    }
    Error error_next(std::string message) const { return {std::move(message), past_current()}; }
    Error error_here(std::string message) const { return {std::move(message), here()}; }

    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }
    void skip_blank() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            advance();
    }

    Read<Node> parse_value(std::size_t depth) {
        skip_blank();
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        Node node;
        switch (peek()) {
            case 'n':
                if (auto lit = literal("null"); !lit) return std::unexpected(lit.error());
                node.kind = Node::Kind::null;
                break;
            case 't':
                if (auto lit = literal("true"); !lit) return std::unexpected(lit.error());
                node.kind = Node::Kind::boolean;
                node.boolean = true;
                break;
            case 'f':
                if (auto lit = literal("false"); !lit) return std::unexpected(lit.error());
                node.kind = Node::Kind::boolean;
                break;
            case '"': {
                auto text = parse_string();
                if (!text) return std::unexpected(text.error());
                node.kind = Node::Kind::string;
                node.text = std::move(*text);
                break;
            }
            case '[':
                if (depth + 1 > max_depth_)
                    return std::unexpected(error_next(std::string(kTooDeepText)));
                advance();
                if (auto items = parse_items(depth + 1, node); !items)
                    return std::unexpected(items.error());
                break;
            case '{':
                if (depth + 1 > max_depth_)
                    return std::unexpected(error_next(std::string(kTooDeepText)));
                advance();
                if (auto members = parse_members(depth + 1, node); !members)
                    return std::unexpected(members.error());
                break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    auto number = parse_number();
                    if (!number) return std::unexpected(number.error());
                    node.kind = Node::Kind::number;
                    node.text = std::move(*number);
                    break;
                }
                return std::unexpected(error_next("expected value"));
        }
        node.end = here();
        return node;
    }

    ReadStatus literal(std::string_view word) {
        for (char c : word) {
            if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
            if (peek() != c) return std::unexpected(error_next("expected ident"));
            advance();
        }
        return {};
    }

    ReadStatus parse_items(std::size_t depth, Node& node) {
        node.kind = Node::Kind::array;
        skip_blank();
        if (at_end()) return std::unexpected(error_here("EOF while parsing a list"));
        if (peek() == ']') {
            advance();
            return {};
        }
        for (;;) {
            auto item = parse_value(depth);
            if (!item) return std::unexpected(item.error());
            node.items.push_back(std::move(*item));
            skip_blank();
            if (at_end()) return std::unexpected(error_here("EOF while parsing a list"));
            if (peek() == ']') {
                advance();
                return {};
            }
            if (peek() != ',') return std::unexpected(error_next("expected `,` or `]`"));
            advance();
            skip_blank();
            if (!at_end() && peek() == ']') return std::unexpected(error_next("trailing comma"));
        }
    }

    ReadStatus parse_members(std::size_t depth, Node& node) {
        node.kind = Node::Kind::object;
        skip_blank();
        if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
        if (peek() == '}') {
            advance();
            return {};
        }
        for (;;) {
            skip_blank();
            if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
            if (peek() != '"') return std::unexpected(error_next("key must be a string"));
            auto key = parse_string();
            if (!key) return std::unexpected(key.error());
            Member member{std::move(*key), here(), {}};
            skip_blank();
            if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
            if (peek() != ':') return std::unexpected(error_next("expected `:`"));
            advance();
            auto value = parse_value(depth);
            if (!value) return std::unexpected(value.error());
            member.value = std::move(*value);
            node.members.push_back(std::move(member));
            skip_blank();
            if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
            if (peek() == '}') {
                advance();
                return {};
            }
            if (peek() != ',') return std::unexpected(error_next("expected `,` or `}`"));
            advance();
            skip_blank();
            if (!at_end() && peek() == '}') return std::unexpected(error_next("trailing comma"));
        }
    }

    Read<std::string> parse_number() {
        std::size_t start = i_;
        auto digits = [&] {
            std::size_t from = i_;
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
            return i_ > from;
        };
        if (peek() == '-') advance();
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        if (peek() == '0') {
            advance();
        } else if (!digits()) {
            return std::unexpected(error_next("invalid number"));
        }
        if (!at_end() && peek() == '.') {
            advance();
            if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
            if (!digits()) return std::unexpected(error_next("invalid number"));
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
            if (!digits()) return std::unexpected(error_next("invalid number"));
        }
        std::string text(s_.substr(start, i_ - start));
        // Integers beyond 64 bits are read as floats, so every number must
        // fit a double; one that only underflows reads as zero.
        double value = 0;
        auto converted = std::from_chars(text.data(), text.data() + text.size(), value);
        if (converted.ec == std::errc::result_out_of_range && overflows(text))
            return std::unexpected(error_here("number out of range"));
        return text;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    Read<std::uint32_t> hex4() {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
            int digit = hex(peek());
            if (digit < 0) return std::unexpected(error_next("invalid escape"));
            value = value * 16 + static_cast<std::uint32_t>(digit);
            advance();
        }
        return value;
    }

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

    Read<std::string> parse_string() {
        advance();  // the opening quote
        std::string out;
        for (;;) {
            if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
            char c = peek();
            if (c == '"') {
                advance();
                break;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return std::unexpected(
                    error_next("control character (\\u0000-\\u001F) found while parsing a string"));
            if (c != '\\') {
                out += c;
                advance();
                continue;
            }
            advance();
            if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
            char e = peek();
            if (const char escaped = core::json_escape(e)) {
                out += escaped;
                advance();
                continue;
            }
            switch (e) {
                case 'u': {
                    advance();
                    auto cp = hex4();
                    if (!cp) return std::unexpected(cp.error());
                    if (*cp >= 0xDC00 && *cp <= 0xDFFF)
                        return std::unexpected(error_here("lone trailing surrogate in hex escape"));
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                            return std::unexpected(
                                error_here("lone leading surrogate in hex escape"));
                        advance();
                        advance();
                        auto low = hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF)
                            return std::unexpected(
                                error_here("lone leading surrogate in hex escape"));
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    put_utf8(out, *cp);
                    continue;  // hex4 already moved past the digits
                }
                default:
                    return std::unexpected(error_next("invalid escape"));
            }
        }
        if (!core::is_valid_utf8(out))
            return std::unexpected(error_here("invalid unicode code point"));
        return out;
    }

    std::string_view s_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

Error at_node(std::string message, const Node& node) {
    return {std::move(message), node.end};
}

}  // namespace

std::string Error::text() const {
    if (!at) return message;
    return message + " at line " + std::to_string(at->line) + " column " +
           std::to_string(at->column);
}

Read<Node> parse(std::string_view text, std::size_t max_depth) {
    return Parser(text, max_depth).document();
}

Node from_json(const Json& value) {
    Node node;
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            break;
        case Json::value_t::boolean:
            node.kind = Node::Kind::boolean;
            node.boolean = value.get<bool>();
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            node.kind = Node::Kind::number;
            node.text = value.dump();
            break;
        case Json::value_t::string:
            node.kind = Node::Kind::string;
            node.text = value.get<std::string>();
            break;
        case Json::value_t::array:
            node.kind = Node::Kind::array;
            for (const Json& item : value) node.items.push_back(from_json(item));
            break;
        case Json::value_t::object:
            node.kind = Node::Kind::object;
            for (const auto& [key, item] : value.items())
                node.members.push_back(Member{key, std::nullopt, from_json(item)});
            break;
    }
    return node;
}

Json to_json(const Node& node) {
    switch (node.kind) {
        case Node::Kind::null:
            return nullptr;
        case Node::Kind::boolean:
            return node.boolean;
        case Node::Kind::string:
            return node.text;
        case Node::Kind::number: {
            const std::string& t = node.text;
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
            double v = 0;
            std::from_chars(t.data(), t.data() + t.size(), v);
            return v;
        }
        case Node::Kind::array: {
            Json out = Json::array();
            for (const Node& item : node.items) out.push_back(to_json(item));
            return out;
        }
        case Node::Kind::object: {
            Json out = Json::object();
            for (const Member& m : node.members) out[m.key] = to_json(m.value);
            return out;
        }
    }
    return nullptr;
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::null:
            return "null";
        case Node::Kind::boolean:
            return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
        case Node::Kind::string:
            return "string " + dump_json(Json(node.text));
        case Node::Kind::number:
            return (is_integer_literal(node.text) ? "integer `" : "floating point `") + node.text +
                   "`";
        case Node::Kind::array:
            return "sequence";
        case Node::Kind::object:
            return "map";
    }
    return "value";
}

Error invalid_type(const Node& node, std::string_view expected) {
    return at_node("invalid type: " + describe(node) + ", expected " + std::string(expected), node);
}

Error invalid_value(const Node& node, std::string_view expected) {
    return at_node("invalid value: " + describe(node) + ", expected " + std::string(expected),
                   node);
}

Read<bool> read_bool(const Node& node) {
    if (node.kind != Node::Kind::boolean) return std::unexpected(invalid_type(node, "a boolean"));
    return node.boolean;
}

Read<std::string> read_string(const Node& node) {
    if (node.kind != Node::Kind::string) return std::unexpected(invalid_type(node, "a string"));
    return node.text;
}

Read<std::uint64_t> read_u64(const Node& node) {
    if (node.kind != Node::Kind::number || !is_integer_literal(node.text))
        return std::unexpected(invalid_type(node, "u64"));
    if (node.text.starts_with('-')) return std::unexpected(invalid_value(node, "u64"));
    std::uint64_t value = 0;
    const std::string& t = node.text;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || p != t.data() + t.size())
        return std::unexpected(invalid_value(node, "u64"));
    return value;
}

Read<std::int64_t> read_i64(const Node& node) {
    if (node.kind != Node::Kind::number || !is_integer_literal(node.text))
        return std::unexpected(invalid_type(node, "i64"));
    std::int64_t value = 0;
    const std::string& t = node.text;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || p != t.data() + t.size())
        return std::unexpected(invalid_value(node, "i64"));
    return value;
}

Read<double> read_f64(const Node& node) {
    if (node.kind != Node::Kind::number) return std::unexpected(invalid_type(node, "f64"));
    double value = 0;
    std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
    return value;
}

namespace {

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
    return {key, false, [&out](const Node& node) -> ReadStatus {
                if (node.kind == Node::Kind::null) {
                    out.reset();
                    return {};
                }
                Read<std::string> text = read_string(node);
                if (!text) return std::unexpected(std::move(text.error()));
                out = std::move(*text);
                return {};
            }};
}

ReadStatus read_record(const Node& node, std::string_view name, std::span<const Field> fields) {
    auto located = [&node](Error error) {
        if (!error.at) error.at = node.end;
        return std::unexpected(std::move(error));
    };
    if (node.kind == Node::Kind::object) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member& member : node.members) {
            for (std::size_t f = 0; f < fields.size(); ++f) {
                if (fields[f].key != member.key) continue;
                if (seen[f])
                    return std::unexpected(
                        Error{"duplicate field `" + member.key + "`", member.key_end});
                seen[f] = true;
                if (auto read = fields[f].read(member.value); !read) return located(read.error());
                break;
            }
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (!seen[f] && fields[f].required)
                return std::unexpected(
                    at_node("missing field `" + std::string(fields[f].key) + "`", node));
        }
        return {};
    }
    if (node.kind == Node::Kind::array) {
        std::size_t required = 0;
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (fields[f].required) required = f + 1;
        const std::string expected = std::string(name) + " with " + std::to_string(fields.size()) +
                                     (fields.size() == 1 ? " element" : " elements");
        for (std::size_t k = 0; k < node.items.size(); ++k) {
            if (k >= fields.size())
                return std::unexpected(at_node("invalid length " +
                                                   std::to_string(node.items.size()) +
                                                   ", expected fewer elements in array",
                                               node));
            if (auto read = fields[k].read(node.items[k]); !read) return located(read.error());
        }
        if (node.items.size() < required)
            return std::unexpected(at_node(
                "invalid length " + std::to_string(node.items.size()) + ", expected " + expected,
                node));
        return {};
    }
    return std::unexpected(invalid_type(node, name));
}

}  // namespace core::json_reader
