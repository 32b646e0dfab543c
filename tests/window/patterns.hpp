// The bytes both a test and its page generate, to check large transfers
// byte for byte without shipping them.
#pragma once

#include <cstdint>

#include "core/encoding.hpp"

namespace window_testing {

// The bytes both sides generate: xorshift32 from `seed`, low byte of each step.
inline core::Bytes pattern(std::size_t size, std::uint32_t seed) {
    core::Bytes out(size);
    std::uint32_t x = seed;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x & 0xff);
    }
    return out;
}

// The page's side: pattern(size, seed) as a Uint8Array, and hex(bytes) its
// SHA-256 in hex.
inline constexpr const char* kPatternJs = R"(
  const pattern = (size, seed) => {
    const out = new Uint8Array(size);
    let x = seed;
    for (let i = 0; i < size; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      out[i] = x & 0xff;
    }
    return out;
  };
  const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
)";

}  // namespace window_testing
