/*
 * Builds the names the save panel shows and answers, by string work alone: no file is looked at.
 */
#include "platform/save_panel.hpp"

#include <algorithm>

#include "core/path_parts.hpp"
#include "core/text_case.hpp"

namespace platform {

std::string format_title(const SaveFormat& format) {
    return format.label + " (*." + format.extension + ")";
}

std::string renamed_for_type(std::string_view name, std::span<const SaveFormat> formats,
                             std::string_view extension) {
    std::string_view stem = name;
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && !formats.empty()) {
        std::string_view current = name.substr(dot + 1);
        bool known = std::any_of(formats.begin(), formats.end(), [&](const SaveFormat& f) {
            return core::equal_ignoring_ascii_case(current, f.extension);
        });
        // Only the last dot counts: "draft.v2.PDF" with a pdf format gives the stem "draft.v2",
        // and switching to hwpx answers "draft.v2.hwpx".
        if (known) stem = name.substr(0, dot);
    }
    return std::string(stem) + "." + std::string(extension);
}

std::filesystem::path with_format_extension(const std::filesystem::path& path,
                                            std::string_view extension) {
    if (extension.empty() || extension == "*") return path;
    auto current = core::extension(path);
    // A match keeps the user's spelling: for "pdf", "scan.PDF" stays as it is, while "scan.v2"
    // goes on to become "scan.v2.pdf".
    if (current && core::equal_ignoring_ascii_case(*current, extension)) return path;
    std::string text = path.native();
    return text + "." + std::string(extension);
}

}  // namespace platform
