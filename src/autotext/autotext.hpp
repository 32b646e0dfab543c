// The autotext list: named passages, as plain text and optionally as HTML,
// that the user can insert. It lives in "autotext.json" in the application
// data folder and is only ever read here: nothing in the program writes it.
//
// Reading is strict, like the quick-correct settings: a damaged file is
// reported and left as it is. Blocking file I/O: call from a command task.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "ipc/dispatcher.hpp"

namespace autotext {

inline constexpr std::string_view kFile = "autotext.json";

using core::Result;

struct Autotext {
    std::string name;
    std::string text;
    std::optional<std::string> html;
};

// {"name":…,"text":…,"html":…}; without "html" (never null) when absent.
core::Json to_json(const Autotext& entry);
// "name" and "text" required; "html" absent or null means none; unknown keys
// ignored; a repeated key refused; [name, text] or [name, text, html] too.
core::json_reader::Read<Autotext> read(const core::json_reader::Node& node);

// The stored list; nothing when the file does not exist; an error whose
// message names the fault when it cannot be read or does not fit.
Result<std::optional<std::vector<Autotext>>> read_entries(const std::filesystem::path& file);

// read_autotext, as a task.
void register_commands(ipc::Registry& registry, std::filesystem::path data_dir);

}  // namespace autotext
