// The release manifest the update server publishes, and the version rule that
// decides whether it offers an update. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/semver.hpp"
#include "core/error.hpp"

namespace updater {

// This platform's key in a manifest's "platforms" object.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// One release as a manifest offers it to this platform.
struct Release {
    std::string version;  // semantic version text, without a leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the package's download address
    std::string signature;  // Base64 of the package's .minisig file
};

// Reads a manifest: "version" (or "name"), "notes", "pub_date", and either
// "platforms"[platform] {"url","signature"} or "url" and "signature" at the
// top level. Other keys are ignored. The error text is shown to the user.
core::Result<Release> parse_manifest(std::string_view text, std::string_view platform = kPlatform);

// Semantic-version precedence: negative, zero or positive. Build metadata
// does not take part.
int compare_versions(const config::SemVer& a, const config::SemVer& b);

// True when `offered` is newer than `current`. Leading "v" characters are
// ignored; a text that is not a semantic version is never newer.
bool is_newer(std::string_view offered, std::string_view current);

}  // namespace updater
