// Object keys that all share one value of libstdc++'s std::hash for strings,
// as a peer who wanted a hash table filled in quadratic time would choose
// them, and keys of the same length and bytes to compare with.
//
// libstdc++ hashes 8 bytes k at a time into h = (h ^ f(k)) * m, with
// f(k) = s(k * m) * m and s(v) = v ^ (v >> 47), which is its own inverse. For
// a block a, the block b with f(b) = f(a) ^ 2^63 makes the 16 bytes a+b and
// b+a leave h alike (the top bit passes through an odd multiplier
// unchanged), whatever came before: every key made of T such pairs, in either
// order each, shares one hash, 2^T keys in all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

namespace colliding_detail {

inline constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;

inline std::uint64_t shift_mix(std::uint64_t v) {
    return v ^ (v >> 47);
}

inline std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;  // right to 3 bits; each step doubles them
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}

inline std::uint64_t block_of(const std::string& bytes) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data(), 8);
    return v;
}

inline std::string bytes_of(std::uint64_t v) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &v, 8);
    return out;
}

// A JSON string's text for `key`, control bytes escaped.
inline std::string quoted(const std::string& key) {
    std::string out = "\"";
    for (unsigned char c : key) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            static const char* digits = "0123456789abcdef";
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace colliding_detail

// Two 8-byte blocks a and b, printable and ASCII respectively, such that
// a+b and b+a hash alike.
struct CollidingBlocks {
    std::string a, b;
};

inline CollidingBlocks colliding_blocks(std::uint64_t seed = 1) {
    using namespace colliding_detail;
    const std::uint64_t inv = inverse(kMul);
    std::mt19937_64 random(seed);
    for (;;) {
        std::string a;
        while (a.size() < 8) a += char(0x21 + random() % 0x5e);
        const std::uint64_t fa = shift_mix(block_of(a) * kMul) * kMul;
        std::string b = bytes_of(shift_mix((fa ^ (1ULL << 63)) * inv) * inv);
        // b is a plus one of two constants, so it is never all printable:
        // its control bytes are written as escapes.
        bool ascii = b != a;
        for (unsigned char c : b) ascii = ascii && c >= 1 && c <= 127;
        if (ascii) return {std::move(a), std::move(b)};
    }
}

// 2^pairs keys of 16 × pairs bytes sharing one std::hash value, every way of
// putting either a+b or b+a in each of `pairs` places, in random order.
inline std::vector<std::string> colliding_keys(int pairs, std::uint64_t seed = 1) {
    const CollidingBlocks blocks = colliding_blocks(seed);
    std::vector<std::string> keys;
    keys.reserve(std::size_t(1) << pairs);
    for (std::uint64_t i = 0; i < (std::uint64_t(1) << pairs); ++i) {
        std::string key;
        for (int j = 0; j < pairs; ++j)
            key += (i >> j & 1) ? blocks.b + blocks.a : blocks.a + blocks.b;
        keys.push_back(std::move(key));
    }
    // In no order a reader's branches could learn.
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
    return keys;
}

// `count` distinct keys as long as colliding_keys(pairs) gives, of a and of b
// turned round, each 8-byte block one of the two at random: texts alike in
// length and escapes whose keys the library's hash spreads as any others.
inline std::vector<std::string> mixed_keys(std::size_t count, int pairs, std::uint64_t seed = 1) {
    // b's bytes turned round: the same escapes, but no partner of a. Blocks
    // of a and b alone would not do: as a+b and b+a hash alike, any two
    // keys with as many of each do.
    const CollidingBlocks blocks = colliding_blocks(seed);
    const std::string a = blocks.a, c(blocks.b.rbegin(), blocks.b.rend());
    std::mt19937_64 random(seed + 1);
    std::set<std::string> seen;
    std::vector<std::string> keys;
    keys.reserve(count);
    while (keys.size() < count) {
        std::string key;
        for (int j = 0; j < 2 * pairs; ++j) key += (random() & 1) ? c : a;
        if (seen.insert(key).second) keys.push_back(std::move(key));
    }
    return keys;
}

// `{"<key>":0,"<key>":1,…}`
inline std::string object_of(const std::vector<std::string>& keys) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i)
        text += (i ? "," : "") + colliding_detail::quoted(keys[i]) + ":" + std::to_string(i);
    return text + "}";
}

}  // namespace testing_support
