/*
 * Finds which save format a given extension means and builds the list of extensions to allow for a
 * chosen one.
 */
#include "file_io/save_formats.hpp"

#include <algorithm>

#include "file_io/grants.hpp"

namespace file_io {

std::size_t selected_format(std::span<const SaveFormat> formats,
                            const std::optional<std::string>& selected) {
    if (!selected) return 0;
    for (std::size_t i = 0; i < formats.size(); ++i)
        if (formats[i].extension == *selected) return i;
    return 0;
}

std::vector<std::string> popup_types(std::span<const SaveFormat> formats, std::size_t index) {
    std::vector<std::string> out;
    // An index past the end adds nothing here, and the loop below then skips nothing.
    if (index < formats.size()) out.push_back(formats[index].extension);
    for (std::size_t i = 0; i < formats.size(); ++i) {
        // Skips by position, so another entry with the same extension is still added.
        if (i == index) continue;
        const std::string& ext = formats[i].extension;
        bool picture =
            std::find(std::begin(kPicturePageExtensions), std::end(kPicturePageExtensions), ext) !=
            std::end(kPicturePageExtensions);
        if (!picture) out.push_back(ext);
    }
    return out;
}

}  // namespace file_io
