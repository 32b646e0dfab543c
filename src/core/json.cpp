#include "core/json.hpp"

#include <utility>
#include <vector>

#include "core/json_members.hpp"
#include "core/json_reader.hpp"

namespace core {
namespace {

struct DuplicateKey {
    std::string key;
};

// Thrown when an array or object opens past the nesting bound; `opened`
// counts every array and object opened so far, the refused one included.
struct TooDeep {
    std::size_t opened;
};

// Where the `opened`th array or object of `text` opens, as the program's
// own reader reports a fault there. The library's reader has taken the text
// up to that bracket, so everything before it is well-formed JSON and only
// strings can hide brackets.
std::string too_deep_text(std::string_view text, std::size_t opened) {
    json_reader::Position at;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '\n') {
            ++at.line;
            line_start = i + 1;
        } else if ((c == '[' || c == '{') && --opened == 0) {
            at.column = i + 1 - line_start;
            break;
        }
    }
    return json_reader::Error{std::string(json_reader::kTooDeepText), at}.text();
}

// Builds the value from the library's reader as its own tree builder does,
// held to the program's nesting bound (the library would read any depth,
// and a value nested that deep overflows the stack of whatever copies,
// compares or writes it), in time linear in the text: objects are filled
// through a MemberIndex, and nothing walks a container once it is built.
class Builder {
  public:
    explicit Builder(bool strict) : strict_(strict) {}

    Json take() { return std::move(root_); }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
    // The lexer clears its buffer before the next token: its text may move.
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(std::move(value)); }

    bool start_object(std::size_t) {
        Json* object = open(Json::value_t::object);
        objects_.emplace_back(object->get_ref<Json::object_t&>());
        return true;
    }
    bool key(std::string& key) {
        auto [member, fresh] = objects_.back().place(std::move(key));
        if (!fresh && strict_) throw DuplicateKey{key};
        member_ = member;
        return true;
    }
    bool end_object() {
        objects_.pop_back();
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open(Json::value_t::array);
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    // As the library's own builder: its fault, as it would throw it.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& fault) {
        throw fault;
    }

  private:
    // Where the next value goes: the top, the open array's end, or the
    // member whose key came last.
    template <class Value>
    bool put(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }
    template <class Value>
    Json* place(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        if (Json* top = open_.back(); top->is_array()) {
            auto& items = top->get_ref<Json::array_t&>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }
    Json* open(Json::value_t kind) {
        ++opened_;
        // Counted as the arrays and objects around the one opening.
        if (open_.size() >= json_reader::kMaxDepth) throw TooDeep{opened_};
        Json* made = place(kind);
        open_.push_back(made);
        return made;
    }

    const bool strict_;
    Json root_;
    // The arrays and objects not yet closed, outermost first, and beside
    // them the index of each open object.
    std::vector<Json*> open_;
    std::vector<json_detail::MemberIndex> objects_;
    Json* member_ = nullptr;
    std::size_t opened_ = 0;
};

Json library_parse(std::string_view text, bool strict) {
    Builder builder(strict);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

Result<Json> parse_impl(std::string_view text, bool strict) {
    // The library's reader takes a NUL byte for the end of the text, so a
    // value followed by NUL and garbage (a damaged file) would pass as whole.
    // No JSON text holds a raw NUL, not even inside a string.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON");
    try {
        // The program's own reader takes the common text without the
        // library parser's per-character bookkeeping (it keeps every
        // token's text for its messages) and reads it as the library would.
        // What it refuses the library reads again, so errors stay the
        // library's.
        if (!strict) {
            if (auto tree = json_reader::parse(text)) return json_reader::to_json(*tree);
        }
        return library_parse(text, strict);
    } catch (const DuplicateKey& dup) {
        return fail("duplicate field `" + dup.key + "`");
    } catch (const TooDeep& deep) {
        return fail(too_deep_text(text, deep.opened));
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    return parse_impl(text, false);
}
Result<Json> parse_json_strict(std::string_view text) {
    return parse_impl(text, true);
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string:
            return "string " + dump_json(value);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::object:
            return "map";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            return "discarded value";
    }
    return "value";
}

char json_escape(char letter) {
    switch (letter) {
        case '"':
        case '\\':
        case '/':
            return letter;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

}  // namespace core
