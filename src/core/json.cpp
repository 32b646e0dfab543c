#include "core/json.hpp"

#include <set>
#include <vector>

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

// The library's reader, held to the program's nesting bound: it would read
// any depth, and a value nested that deep overflows the stack of whatever
// copies, compares or writes it.
Json library_parse(std::string_view text, bool strict) {
    std::size_t opened = 0;
    // One key set per open object; the parser callback sees keys in order.
    std::vector<std::set<std::string>> open;
    Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // `depth` counts the arrays and objects around this one.
                ++opened;
                if (static_cast<std::size_t>(depth) >= json_reader::kMaxDepth)
                    throw TooDeep{opened};
                if (strict && event == Json::parse_event_t::object_start) open.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (strict && !open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key: {
                if (!strict) break;
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
                break;
            }
            default:
                break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), cb);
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
