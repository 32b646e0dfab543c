// The product logo (a 128 by 128 PNG) that the browser's result page shows.
// Embedded at build time from src/account/assets/logo.png. Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace account {

std::span<const std::uint8_t> logo_png();

}  // namespace account
