/*
 * Reads the text as little-endian 64-bit words, mixes each into four words of state seeded from
 * the key, and folds that state into one value. The process key is a function-local static, so
 * threads that race to the first call wait for one draw and then share it.
 */
#include "core/keyed_hash.hpp"

#include <bit>
#include <cstring>

#include "core/crypto.hpp"

namespace core {
namespace {

// Copying with memcpy allows an address of any alignment; eight readable bytes must follow it.
std::uint64_t load_le64(const void* at) {
    std::uint64_t v;
    std::memcpy(&v, at, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::string_view bytes) {
    const std::uint64_t k0 = load_le64(key.data());
    const std::uint64_t k1 = load_le64(key.data() + 8);
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    // For 13 bytes this is 8: the loop absorbs one block and five bytes remain for the last.
    const std::size_t whole = bytes.size() & ~std::size_t(7);
    for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le64(bytes.data() + at));
    // The last block: the remaining bytes, the length's low byte on top.
    std::uint64_t last = std::uint64_t(bytes.size() & 0xff) << 56;
    for (std::size_t i = 0; i < (bytes.size() & 7); ++i)
        last |= std::uint64_t(static_cast<unsigned char>(bytes[whole + i])) << (8 * i);
    // Absorbed even when no bytes remain, so an empty text still passes through one block.
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t keyed_hash(std::string_view text) {
    static const SipKey key = [] {
        SipKey drawn;
        random_bytes(drawn);
        return drawn;
    }();
    return siphash24(key, text);
}

}  // namespace core
