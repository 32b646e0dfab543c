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
    constexpr auto npos = std::string_view::npos;
    // Where each marker next occurs at or after `from`. A marker is searched
    // again only once `from` has passed it (its match lay inside a part just
    // hidden), from there on: each marker's searches cross the text once, so
    // a record of many matches costs no more than one of few.
    std::array<std::size_t, kMarkers.size()> next;
    for (std::size_t m = 0; m < kMarkers.size(); ++m) next[m] = text.find(kMarkers[m]);
    std::string out;
    std::size_t from = 0;  // the start of what is not yet copied
    while (true) {
        std::size_t at = npos;
        std::string_view marker;
        for (std::size_t m = 0; m < kMarkers.size(); ++m) {
            if (next[m] != npos && next[m] < from) next[m] = text.find(kMarkers[m], from);
            if (next[m] < at) at = next[m], marker = kMarkers[m];
        }
        if (at == npos) {
            out += text.substr(from);
            return out;
        }
        const bool backslash = marker.front() == '\\';
        std::size_t start = at;
        // The drive letter belongs to the path only when it was not hidden
        // already.
        if (backslash && at >= from + 2 && text[at - 1] == ':' && is_ascii_letter(text[at - 2]))
            start = at - 2;
        std::size_t end = at + marker.size();
        if (backslash) {
            end = text.find('\\', end);
            if (end == npos) end = text.size();
        } else {
            while (end < text.size() && text[end] != '/') {
                core::CodePoint c = core::code_point_at(text, end);
                if (core::is_white_space(c.value)) break;
                end += c.length;
            }
        }
        out += text.substr(from, start - from);
        out += '~';
        from = end;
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
