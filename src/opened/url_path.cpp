#include "opened/url_path.hpp"

#include "core/encoding.hpp"

namespace opened {

std::optional<std::string> url_to_path(const core::Url& url) {
    if (url.opaque_path) return std::nullopt;
    // A file URL's "localhost" has already become the empty host; other
    // schemes keep it as written.
    if (url.host && !url.host->empty() && *url.host != "localhost") return std::nullopt;
    if (url.path.empty()) return std::string(1, '/');
    std::string out;
    for (const std::string& segment : url.path) {
        out += '/';
        out += core::percent_decode(segment);
    }
    return out;
}

std::optional<std::string> url_to_path(std::string_view url) {
    auto parsed = core::parse_url(url);
    if (!parsed) return std::nullopt;
    return url_to_path(*parsed);
}

}  // namespace opened
