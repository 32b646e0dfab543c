// Local file names for exported cloud documents: safe on the local file
// system, unique within one export folder whatever the letter case, and
// whether a name is a document's. Characters are Unicode scalar values and
// lowercase is GLib's full Unicode lowercase, the same in every locale.
// Pure except unique(), which looks at the folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace cloud_queue {

// The longest stem of a safe name, in UTF-8 bytes (the extension comes on top).
inline constexpr std::size_t kSafeStemBytes = 180;
// The stem of an empty or blank name.
inline constexpr std::string_view kUntitledStem = "문서";

// A never empty file name for `name`: control characters and / \ : * ? " < > |
// become "_", the stem is cut to 180 bytes on a character boundary and loses
// trailing dots and blanks, and a device name or a leading dot gets "_" in
// front. An extension of 1 to 10 ASCII letters or digits is kept as it is.
std::string safe_name(std::string_view name);

// The path in `folder` to write `name` under without overwriting anything:
// the name itself, else "stem (2).ext", "stem (3).ext", … skipping names in
// `taken` (lowercase forms) and entries of the folder (a link counts, even a
// dangling one). The chosen name's lowercase form joins `taken`.
std::filesystem::path unique(const std::filesystem::path& folder, std::string_view name,
                             std::set<std::string>& taken);

// Whether the text after the last "." is one of the policy's document
// extensions, ASCII case ignored.
bool document_name(std::string_view name);

}  // namespace cloud_queue
