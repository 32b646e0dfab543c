// The save panel's own rules for its format pop-up and name field, on the
// plain formats the caller hands in. Pure; any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/dialogs.hpp"

namespace platform {

// The pop-up item of a format: "PDF (*.pdf)".
std::string format_title(const SaveFormat& format);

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

}  // namespace platform
