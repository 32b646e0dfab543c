#include "core/json.hpp"

#include <set>
#include <vector>

namespace core {
namespace {

struct DuplicateKey {
    std::string key;
};

Result<Json> parse_impl(std::string_view text, bool strict) {
    try {
        if (!strict) return Json::parse(text.begin(), text.end());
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

Result<Json> parse_json(std::string_view text) { return parse_impl(text, false); }
Result<Json> parse_json_strict(std::string_view text) { return parse_impl(text, true); }

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string: return "string " + dump_json(value);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: return "discarded value";
    }
    return "value";
}

}  // namespace core
