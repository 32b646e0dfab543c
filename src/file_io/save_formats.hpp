// The rules of the save panel's format pop-up, shared by the GTK panel and the
// `pick_save_path` command. Pure; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.hpp"

namespace file_io {

using platform::SaveFormat;

// The pop-up item of a format: "PDF (*.pdf)".
std::string format_title(const SaveFormat& format);

// The index of the first format whose extension equals `selected` byte for
// byte; 0 when `selected` is absent or names none.
std::size_t selected_format(std::span<const SaveFormat> formats,
                            const std::optional<std::string>& selected);

// The file types the panel allows while the format at `index` is chosen: that
// format's extension first, then every other format's except the picture
// extensions (a picture format would otherwise let the user end a document
// name in .png). Duplicates stay.
std::vector<std::string> popup_types(std::span<const SaveFormat> formats, std::size_t index);

// The name field after switching to `extension`: a trailing extension that is
// one of the formats' (ignoring ASCII case) is swapped, any other name gets
// the extension appended. "보고서.HWP" -> "보고서.hwpx", "report.old" ->
// "report.old.hwpx", "" -> ".hwpx".
std::string renamed_for_type(std::string_view name, std::span<const SaveFormat> formats,
                             std::string_view extension);

// The path the save panel answers for a chosen `path` and format extension:
// the extension is appended when the file name does not already end in it
// (ignoring ASCII case). The page appends a missing extension itself before
// it writes, so the panel does it first and asks about replacing the file
// that will really be written. "*" and an empty extension append nothing.
std::filesystem::path with_format_extension(const std::filesystem::path& path,
                                            std::string_view extension);

}  // namespace file_io
