// Turning a URL into a local path the way a file URL is turned into one, for
// the URLs the desktop asks the program to open. The URL is read by the
// program's one URL parser (core::parse_url), so host, dot segments and
// escapes mean here what they mean everywhere else. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace opened {

// The local path of `url`, whatever its scheme: the URL must have a path of
// segments (not an opaque one, as in "mailto:x") and no host or the host
// "localhost"; the path is "/" followed by the segments joined with "/",
// each percent-decoded to raw bytes. Query and fragment are not part of it.
// Nothing when the URL has another host or no such path.
std::optional<std::string> url_to_path(const core::Url& url);
// The same for a URL given as text; nothing when the text is no URL.
std::optional<std::string> url_to_path(std::string_view url);

}  // namespace opened
