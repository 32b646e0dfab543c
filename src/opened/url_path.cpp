#include "opened/url_path.hpp"

#include <vector>

#include "core/encoding.hpp"

namespace opened {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// The URL standard counts "%2e" as "." when it resolves dot segments.
bool single_dot(std::string_view s) {
    return s == "." || lowered(s) == "%2e";
}
bool double_dot(std::string_view s) {
    std::string l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view url) {
    if (url.empty() || !is_alpha(url[0])) return std::nullopt;
    for (std::size_t i = 1; i < url.size(); ++i) {
        char c = url[i];
        if (c == ':') return lowered(url.substr(0, i));
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> url_to_path(std::string_view url) {
    auto scheme = url_scheme(url);
    if (!scheme) return std::nullopt;
    std::string_view rest = url.substr(scheme->size() + 1);
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));

    std::string_view path;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        // The URL standard drops "localhost" from file URLs; other schemes
        // keep their host as written.
        bool local =
            host.empty() || (*scheme == "file" ? lowered(host) : std::string(host)) == "localhost";
        if (!local) return std::nullopt;
        path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    } else if (rest.starts_with('/')) {
        path = rest;
    } else if (*scheme == "file" && !rest.empty()) {
        // "file:a.hwp" is read as "file:///a.hwp".
        std::string full = "/" + std::string(rest);
        return url_to_path("file://" + full);
    } else {
        return std::nullopt;  // an opaque path ("mailto:x")
    }

    std::vector<std::string_view> segments;
    path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view segment = path.substr(start, end - start);
        bool last = end == std::string_view::npos;
        if (double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.push_back({});
        } else if (single_dot(segment)) {
            if (last) segments.push_back({});
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (std::string_view segment : segments) {
        out += '/';
        out += core::percent_decode(segment);
    }
    if (out.empty()) out = "/";
    return out;
}

}  // namespace opened
