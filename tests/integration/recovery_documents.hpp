// What the draft tests share: the write request body, and the two documents
// the crash test's writer alternates between (distinct bytes throughout, so
// a mixture of the two is never mistaken for either).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace recovery_testing {

// A write request body: u32 LE header length, the header, the document.
inline core::Bytes body_of(const std::string& header, std::span<const std::uint8_t> document) {
    core::Bytes out(4);
    auto n = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), document.begin(), document.end());
    return out;
}

inline core::Bytes document(char tag, std::size_t size) {
    core::Bytes out(size);
    std::uint32_t x = static_cast<std::uint8_t>(tag) * 2654435761u;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace recovery_testing
