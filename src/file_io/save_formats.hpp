// The document rules of the save panel's format pop-up, used by the
// `pick_save_path` command to fill the panel's request. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"

namespace file_io {

using platform::SaveFormat;

// The index of the first format whose extension equals `selected` byte for
// byte; 0 when `selected` is absent or names none.
std::size_t selected_format(std::span<const SaveFormat> formats,
                            const std::optional<std::string>& selected);

// The file types the panel allows while the format at `index` is chosen: that
// format's extension first, then every other format's except the picture
// extensions (a picture format would otherwise let the user end a document
// name in .png). Duplicates stay.
std::vector<std::string> popup_types(std::span<const SaveFormat> formats, std::size_t index);

}  // namespace file_io
