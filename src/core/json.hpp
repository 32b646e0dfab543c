// JSON: key order is kept as written (nlohmann ordered_json). Parsing never
// throws; the strict reader also refuses an object that repeats a key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core {

using Json = nlohmann::ordered_json;

// Parses one JSON text; only white space (blank, tab, line feed, carriage
// return) may surround it. The error message is the reader's reason. Arrays
// and objects nest at most json_reader::kMaxDepth levels, as in every text
// the program reads: deeper values would overflow the stack of whatever
// copies or writes them, so one more level is refused where it opens, with
// json_reader's own "recursion limit exceeded at line L column C".
Result<Json> parse_json(std::string_view text);
// As parse_json, and an object holding the same key twice is an error.
Result<Json> parse_json_strict(std::string_view text);

// Compact serialisation. Invalid UTF-8 inside strings is replaced by U+FFFD
// rather than failing, so a path with foreign bytes can always be answered.
std::string dump_json(const Json& value);

// Short description of a value's kind and content, for decoding errors:
// `string "abc"`, `integer `5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_json(const Json& value);

// What a one-letter escape stands for, given the letter after the backslash
// (`n` gives a line feed); 0 for `u` and for any letter that is no escape.
char json_escape(char letter);

}  // namespace core
