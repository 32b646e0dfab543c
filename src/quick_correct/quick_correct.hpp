// Quick-correct settings: a switch and the replacement pairs the page applies
// while the user types, stored as "quick-correct.json" in the application
// data folder. The native side only stores and reads them; what a pair does
// is the page's business, so pairs are kept exactly as given (empty sides,
// repeats and no-op pairs included, in order).
//
// Reading is strict: a damaged file is reported, never taken for "no
// settings", and never repaired or removed. Blocking file I/O: call from a
// command task. No state of its own; writes land in the order their requests
// arrived (file_io::OrderedWriter).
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
#include "file_io/ordered_writer.hpp"
#include "ipc/dispatcher.hpp"

namespace quick_correct {

inline constexpr std::string_view kFile = "quick-correct.json";

using core::Result;

struct QuickCorrection {
    std::string wrong;
    std::string right;
};

struct QuickCorrect {
    bool enabled = false;
    std::vector<QuickCorrection> entries;
};

// {"enabled":…,"entries":[{"wrong":…,"right":…},…]}
core::Json to_json(const QuickCorrect& settings);
// Both keys required (a missing one is named, "enabled" first), each once;
// unknown keys ignored; the array forms [enabled, entries] and
// [wrong, right] are accepted too.
core::json_reader::Read<QuickCorrect> read(const core::json_reader::Node& node);

// The stored settings; nothing when the file does not exist. A file that
// cannot be read or does not fit is an error whose message names which.
Result<std::optional<QuickCorrect>> read_settings(const std::filesystem::path& file);

// read_quick_correct and write_quick_correct, each as a task; a write takes
// its place in the file's ordered writer (from `writers`) as its request
// arrives.
void register_commands(ipc::Registry& registry, std::filesystem::path data_dir,
                       file_io::OrderedWriters& writers);

}  // namespace quick_correct

namespace ipc {

template <>
struct Decoder<quick_correct::QuickCorrect>
    : ReaderDecoder<quick_correct::QuickCorrect, &quick_correct::read> {};

}  // namespace ipc
