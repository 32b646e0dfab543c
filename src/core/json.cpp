#include "core/json.hpp"

#include <set>
#include <vector>

#include "core/json_reader.hpp"

namespace core {
namespace {

struct DuplicateKey {
    std::string key;
};

Result<Json> parse_impl(std::string_view text, bool strict) {
    // The library's reader takes a NUL byte for the end of the text, so a
    // value followed by NUL and garbage (a damaged file) would pass as whole.
    // No JSON text holds a raw NUL, not even inside a string.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON");
    try {
        if (!strict) {
            // The program's own reader takes the common text without the
            // library parser's per-character bookkeeping (it keeps every
            // token's text for its messages) and reads it as the library
            // would. What it refuses (any fault, nesting past its bound) the
            // library reads, so errors stay the library's.
            if (auto tree = json_reader::parse(text)) return json_reader::to_json(*tree);
            return Json::parse(text.begin(), text.end());
        }
        // One key set per open object; the parser callback sees keys in order.
        std::vector<std::set<std::string>> open;
        Json::parser_callback_t cb = [&open](int, Json::parse_event_t event, Json& parsed) {
            switch (event) {
                case Json::parse_event_t::object_start:
                    open.emplace_back();
                    break;
                case Json::parse_event_t::object_end:
                    if (!open.empty()) open.pop_back();
                    break;
                case Json::parse_event_t::key: {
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
    } catch (const DuplicateKey& dup) {
        return fail("duplicate field `" + dup.key + "`");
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
