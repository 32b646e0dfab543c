// The signed-version rule of the updater: the version named in a signature's
// trusted comment must be the version the manifest offers. A pure function, so
// the updater and its tests share one rule.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace config {

// `trusted_comment` is the minisign trusted comment (tab-separated fields, the
// first "version:" field names the signed version); `offered` is the version
// the manifest announced. Leading "v" characters are ignored on both sides.
// The error text is the updater's own, shown to the page as it stands.
core::Status check_signed_version(std::string_view trusted_comment, std::string_view offered);

}  // namespace config
