#include "file_io/save_formats.hpp"

#include <algorithm>

#include "file_io/grants.hpp"
#include "file_io/path_parts.hpp"

namespace file_io {
namespace {

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string format_title(const SaveFormat& format) {
    return format.label + " (*." + format.extension + ")";
}

std::size_t selected_format(std::span<const SaveFormat> formats,
                            const std::optional<std::string>& selected) {
    if (!selected) return 0;
    for (std::size_t i = 0; i < formats.size(); ++i)
        if (formats[i].extension == *selected) return i;
    return 0;
}

std::vector<std::string> popup_types(std::span<const SaveFormat> formats, std::size_t index) {
    std::vector<std::string> out;
    if (index < formats.size()) out.push_back(formats[index].extension);
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (i == index) continue;
        const std::string& ext = formats[i].extension;
        bool picture =
            std::find(std::begin(kPicturePageExtensions), std::end(kPicturePageExtensions), ext) !=
            std::end(kPicturePageExtensions);
        if (!picture) out.push_back(ext);
    }
    return out;
}

std::string renamed_for_type(std::string_view name, std::span<const SaveFormat> formats,
                             std::string_view extension) {
    std::string_view stem = name;
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && !formats.empty()) {
        std::string_view current = name.substr(dot + 1);
        bool known = std::any_of(formats.begin(), formats.end(), [&](const SaveFormat& f) {
            return equal_ascii_nocase(current, f.extension);
        });
        if (known) stem = name.substr(0, dot);
    }
    return std::string(stem) + "." + std::string(extension);
}

std::filesystem::path with_format_extension(const std::filesystem::path& path,
                                            std::string_view extension) {
    if (extension.empty() || extension == "*") return path;
    auto current = file_io::extension(path);
    if (current && equal_ascii_nocase(*current, extension)) return path;
    std::string text = path.native();
    return text + "." + std::string(extension);
}

}  // namespace file_io
