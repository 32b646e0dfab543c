#include "bug_report/filter.hpp"

#include <array>
#include <cstdint>

namespace bug_report {
namespace {

// Length of the UTF-8 sequence at `pos` and its code point; an invalid byte
// counts as one byte and never as white space.
std::pair<std::size_t, char32_t> decode_at(std::string_view s, std::size_t pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return {1, b};
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || pos + len > s.size()) return {1, 0xFFFD};
    char32_t cp = b & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) return {1, 0xFFFD};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {len, cp};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void clean_string(core::Json& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string())
        *it = hide_user_folders(it->get_ref<const std::string&>());
}

}  // namespace

std::string hide_user_folders(std::string_view text) {
    constexpr std::array<std::string_view, 3> kMarkers = {"/Users/", "/home/", "\\Users\\"};
    std::string out;
    std::string_view rest = text;
    while (true) {
        std::size_t at = std::string_view::npos;
        std::string_view marker;
        for (std::string_view m : kMarkers) {
            std::size_t p = rest.find(m);
            if (p < at) at = p, marker = m;
        }
        if (at == std::string_view::npos) {
            out += rest;
            return out;
        }
        const bool backslash = marker.front() == '\\';
        std::size_t start = at;
        if (backslash && at >= 2 && rest[at - 1] == ':' && is_ascii_letter(rest[at - 2]))
            start = at - 2;
        std::size_t end = at + marker.size();
        if (backslash) {
            end = rest.find('\\', end);
            if (end == std::string_view::npos) end = rest.size();
        } else {
            while (end < rest.size() && rest[end] != '/') {
                auto [len, cp] = decode_at(rest, end);
                if (is_white_space(cp)) break;
                end += len;
            }
        }
        out += rest.substr(0, start);
        out += '~';
        rest.remove_prefix(end);
    }
}

std::optional<core::Json> filter_event(core::Json event, bool automatic) {
    if (!automatic || !event.is_object()) return std::nullopt;
    event.erase("server_name");
    event.erase("user");
    event.erase("request");
    event.erase("extra");
    clean_string(event, "message");
    if (auto ex = event.find("exception"); ex != event.end() && ex->is_object()) {
        if (auto values = ex->find("values"); values != ex->end() && values->is_array())
            for (auto& value : *values)
                if (value.is_object()) clean_string(value, "value");
    }
    if (auto meta = event.find("debug_meta"); meta != event.end() && meta->is_object()) {
        if (auto images = meta->find("images"); images != meta->end() && images->is_array()) {
            for (auto& image : *images) {
                if (!image.is_object() || !image.contains("type") || !image["type"].is_string())
                    continue;
                const auto& type = image["type"].get_ref<const std::string&>();
                if (type == "apple") {
                    clean_string(image, "name");
                } else if (type == "symbolic" || type == "elf" || type == "macho" || type == "pe") {
                    clean_string(image, "code_file");
                    clean_string(image, "debug_file");
                }
            }
        }
    }
    event["dist"] = kDist;
    return event;
}

}  // namespace bug_report
