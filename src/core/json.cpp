#include "core/json.hpp"

#include <charconv>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "core/encoding.hpp"

namespace core {
namespace {

// A reader for the common run of JSON text that builds the value the
// library's parser builds, without that parser's per-character bookkeeping
// (it keeps every token's text for its error messages) and with each object
// and array allocated once: a long tool list reads in a fraction of the time.
// It gives up on what it does not take on itself (\u escapes, numbers out of
// range, deep nesting, any fault), and the library's parser then reads the
// whole text, so values and error messages are always the library's.
class QuickReader {
  public:
    explicit QuickReader(std::string_view text)
        : at_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Json> read() {
        Json value;
        if (!value_into(value, 0)) return std::nullopt;
        skip_space();
        if (at_ != end_) return std::nullopt;
        return value;
    }

  private:
    static constexpr int kMaxDepth = 128;

    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    bool value_into(Json& out, int depth) {
        skip_space();
        if (at_ == end_) return false;
        switch (*at_) {
            case '{':
                return object_into(out, depth + 1);
            case '[':
                return array_into(out, depth + 1);
            case '"': {
                std::string text;
                if (!string_into(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = nullptr;
                return literal("null");
            default:
                return number_into(out);
        }
    }

    // Members and items are gathered on a stack of scratch lists, one per
    // depth, and moved into place in one allocation: growing each object's
    // list member by member costs more than the reading.
    bool object_into(Json& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++at_;
        if (members_.size() < static_cast<std::size_t>(depth)) members_.resize(depth);
        // Looked up after every value: a deeper level may move the lists.
        auto gathered = [&]() -> auto& {
            return members_[depth - 1];
        };
        skip_space();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            out = Json::object();
            return true;
        }
        while (true) {
            skip_space();
            std::string key;
            if (at_ == end_ || *at_ != '"' || !string_into(key)) return false;
            skip_space();
            if (at_ == end_ || *at_ != ':') return false;
            ++at_;
            gathered().emplace_back(std::move(key), Json());
            if (!value_into(gathered().back().second, depth)) return false;
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == '}') {
                ++at_;
                break;
            }
            if (*at_++ != ',') return false;
        }
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(gathered().size());
        // A repeated key keeps its first place and takes the later value, as
        // the library's parser has it.
        for (auto& [key, value] : gathered())
            members.emplace(std::move(key), Json()).first->second = std::move(value);
        gathered().clear();
        return true;
    }

    bool array_into(Json& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++at_;
        if (items_.size() < static_cast<std::size_t>(depth)) items_.resize(depth);
        auto gathered = [&]() -> auto& {
            return items_[depth - 1];
        };
        skip_space();
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            out = Json::array();
            return true;
        }
        while (true) {
            gathered().emplace_back();
            if (!value_into(gathered().back(), depth)) return false;
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == ']') {
                ++at_;
                break;
            }
            if (*at_++ != ',') return false;
        }
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(gathered().size());
        std::move(gathered().begin(), gathered().end(), std::back_inserter(items));
        gathered().clear();
        return true;
    }

    bool string_into(std::string& out) {
        ++at_;
        const char* run = at_;
        bool wide = false;  // bytes past ASCII, checked once the string is whole
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                out.append(run, at_);
                ++at_;
                // Escapes add ASCII only, so the text read is well-formed
                // exactly when what it gives is.
                return !wide || is_valid_utf8(out);
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                out.append(run, at_);
                if (++at_ == end_) return false;
                const char escaped = json_escape(*at_);
                if (escaped == 0) return false;  // \u and faults: the library's
                out += escaped;
                run = ++at_;
                continue;
            }
            wide = wide || c >= 0x80;
            ++at_;
        }
        return false;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, read as the library
    // reads it: an integer that fits as a signed (negative) or unsigned
    // number, anything else as a double.
    bool number_into(Json& out) {
        const char* start = at_;
        const char* p = at_;
        if (p != end_ && *p == '-') ++p;
        const char* digits = p;
        while (p != end_ && *p >= '0' && *p <= '9') ++p;
        if (p == digits || (*digits == '0' && p - digits > 1)) return false;
        bool integer = true;
        if (p != end_ && *p == '.') {
            integer = false;
            const char* fraction = ++p;
            while (p != end_ && *p >= '0' && *p <= '9') ++p;
            if (p == fraction) return false;
        }
        if (p != end_ && (*p == 'e' || *p == 'E')) {
            integer = false;
            ++p;
            if (p != end_ && (*p == '+' || *p == '-')) ++p;
            const char* exponent = p;
            while (p != end_ && *p >= '0' && *p <= '9') ++p;
            if (p == exponent) return false;
        }
        at_ = p;
        if (integer && *start == '-') {
            std::int64_t n = 0;
            if (std::from_chars(start, p, n).ec != std::errc()) return false;
            out = n;
        } else if (integer) {
            std::uint64_t n = 0;
            if (std::from_chars(start, p, n).ec != std::errc()) return false;
            out = n;
        } else {
            double d = 0;
            if (std::from_chars(start, p, d).ec != std::errc()) return false;
            out = d;
        }
        return true;
    }

    const char* at_;
    const char* end_;
    std::vector<std::vector<std::pair<std::string, Json>>> members_;
    std::vector<std::vector<Json>> items_;
};

struct DuplicateKey {
    std::string key;
};

Result<Json> parse_impl(std::string_view text, bool strict) {
    // The library's reader takes a NUL byte for the end of the text, so a
    // value followed by NUL and garbage (a damaged file) would pass as whole.
    // No JSON text holds a raw NUL, not even inside a string.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("syntax error at byte " + std::to_string(nul + 1) +
                    ": a NUL byte is not JSON");
    try {
        if (!strict) {
            if (auto quick = QuickReader(text).read()) return std::move(*quick);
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
