// Semantic versions (major.minor.patch[-pre][+build]), as the update manifest
// and the package information use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release identifiers without the leading '-'
    std::string build;  // build metadata without the leading '+'

    // Equal in every part, build metadata included.
    friend bool operator==(const SemVer&, const SemVer&) = default;
    std::string text() const;
};

std::optional<SemVer> parse_semver(std::string_view text);

// The version text without any leading 'v's: "v1.2.3" and "vv1.2.3" give
// "1.2.3"; release tags and signed comments may carry them.
std::string_view strip_v(std::string_view text);

}  // namespace config
