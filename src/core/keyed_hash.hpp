// Hashing of texts that come from outside the program (keys of a peer's JSON
// object, names in a stored file, a page's arguments) for hash tables.
//
// The standard library's string hash is unkeyed: anyone can compute keys that
// all share one value, and a table of n such keys costs n² comparisons to
// fill. SipHash-2-4 under a key the process draws from the kernel once, on
// first use, cannot be steered that way: the same text hashes alike within
// one run and differently across runs, so nothing may store these values.
//
// Threads: any.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core {

using SipKey = std::array<std::uint8_t, 16>;

// SipHash-2-4 of `bytes` under `key`, the 64-bit variant as its authors
// define it (the value of their test vectors, read little-endian).
std::uint64_t siphash24(const SipKey& key, std::string_view bytes);

// siphash24 under this process's own random key.
std::uint64_t keyed_hash(std::string_view text);

// For unordered containers of strings: std::unordered_map<std::string, T,
// KeyedHash, std::equal_to<>> also finds by std::string_view without a copy.
struct KeyedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return keyed_hash(text); }
};

}  // namespace core
