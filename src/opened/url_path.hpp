// Turning a URL into a local path the way a file URL is turned into one, for
// the URLs the operating system asks the program to open. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace opened {

// The URL's scheme, lower-cased; nothing when the text does not start with one.
std::optional<std::string> url_scheme(std::string_view url);

// The local path of `url`, whatever its scheme: the URL must have a path of
// segments (not an opaque one, as in "mailto:x") and no host or the host
// "localhost"; the path is "/" followed by the segments joined with "/", "."
// and ".." segments resolved and each segment percent-decoded to raw bytes.
// Query and fragment are not part of it. Nothing when the URL has another
// host or no such path.
std::optional<std::string> url_to_path(std::string_view url);

}  // namespace opened
