/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and draws random bytes from the kernel.
 * The one-shot functions run a Sha256 through update and finish, and the random helpers all go
 * through random_bytes. Failures to get a digest context or random bytes abort the process, so
 * callers receive no error from them.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/encoding.hpp"

namespace core {

struct Sha256::Impl {
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    // Allocation failure of a digest context is not recoverable in any useful way.
    if (!impl_->ctx) std::abort();
    reset();
}
Sha256::~Sha256() = default;
// A moved-from object has no Impl: it may be destroyed or assigned to, but update, finish and
// reset would dereference null.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// Starts a new digest in the same context, dropping any input hashed so far; no new context is
// allocated.
void Sha256::reset() {
    EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size());
}
void Sha256::update(std::string_view text) {
    update(as_bytes(text));
}

// Fills all 32 bytes of out. The context is then finished, so reset must come before the next
// update.
Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len);
    return out;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return hex_encode(sha256(bytes));
}
std::string sha256_hex(std::string_view text) {
    return sha256_hex(as_bytes(text));
}

// getrandom may deliver less than asked or be interrupted by a signal, so the loop goes on from
// done until out is full; an empty span makes no call.
void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // getrandom cannot fail on a supported kernel once arguments are
            // valid; carrying on with fewer random bytes would be worse.
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

// The text is twice as long as the count: 16 bytes give 32 characters.
std::string random_hex(std::size_t byte_count) {
    std::vector<std::uint8_t> bytes(byte_count);
    random_bytes(bytes);
    return hex_encode(bytes);
}

std::uint64_t random_u64() {
    std::uint64_t v;
    random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
}

}  // namespace core
