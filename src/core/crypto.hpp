// SHA-256 and secure random bytes. Digests are written as lowercase hex
// everywhere in the program.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace core {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256, so large bodies are hashed while they are written.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // Finishes the digest; the object can be reused after reset().
    Digest finish();
    void reset();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Digest sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// Fills `out` from the kernel's CSPRNG (getrandom). Never fails short: the call
// blocks only until the pool is initialised at boot.
void random_bytes(std::span<std::uint8_t> out);
// `byte_count` random bytes rendered as lowercase hex.
std::string random_hex(std::size_t byte_count);
std::uint64_t random_u64();

}  // namespace core
