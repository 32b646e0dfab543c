// The documents the crash test saves: generation N is a header naming N and
// a body that depends on N throughout, so any mixture of two generations, a
// short file or a stale one is told apart from a complete save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace crash_content {

inline void fill(std::string& out, std::uint64_t generation, std::size_t size) {
    std::string header = "generation " + std::to_string(generation) + "\n";
    out.assign(size, '\0');
    out.replace(0, header.size(), header);
    std::uint64_t x = generation * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = header.size(); i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(x >> (8 * b));
    }
}

inline std::optional<std::uint64_t> generation_of(const std::string& content) {
    constexpr std::string_view kPrefix = "generation ";
    auto end = content.find('\n');
    if (!content.starts_with(kPrefix) || end == std::string::npos) return std::nullopt;
    try {
        return std::stoull(content.substr(kPrefix.size(), end - kPrefix.size()));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace crash_content
