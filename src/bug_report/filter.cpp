#include "bug_report/filter.hpp"

#include <array>
#include <cstdint>

#include "core/encoding.hpp"

namespace bug_report {
namespace {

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
                core::CodePoint c = core::code_point_at(rest, end);
                if (core::is_white_space(c.value)) break;
                end += c.length;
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
