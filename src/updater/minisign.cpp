/*
 * Checks minisign signatures with libsodium's Ed25519. parse_public_key unpacks a key id and a
 * key, which verify then uses on a signature file split into its four lines. verify makes two
 * checks in turn: the first signature must match the data, and the global one must match that
 * signature together with the trusted comment. Only when both hold is the comment returned.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "core/encoding.hpp"

namespace updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text's lines without their line ends; a trailing empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Accepts files with Windows line ends; a "\r" left on would spoil the Base64 or the
        // signed comment.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::optional<core::Bytes> decode(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return core::base64_decode(text);
}

bool sodium_ready() {
    // sodium_init answers 1 when the library is already set up, so only a negative result is a
    // failure. The static runs it once, even with several threads.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

core::Result<PublicKey> parse_public_key(std::string_view base64_text) {
    auto file = decode(base64_text);
    if (!file) return core::fail("the update public key is not valid Base64");
    std::string_view key_line;
    for (std::string_view line : lines_of(core::as_text(*file))) {
        if (line.empty() || line.starts_with(kUntrusted)) continue;
        key_line = line;
        break;
    }
    // A setting may also hold the key line itself rather than the whole file.
    auto raw = decode(key_line.empty() ? base64_text : key_line);
    // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id at offset 2 and the 32-byte key
    // at offset 10.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return core::fail("the update public key is not a minisign Ed25519 key");
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

core::Result<std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                 std::string_view signature_base64) {
    if (!sodium_ready()) return core::fail("the signature library could not be initialised");
    auto file = decode(signature_base64);
    if (!file) return core::fail("the update signature is not valid Base64");
    auto lines = lines_of(core::as_text(*file));
    // untrusted comment, signature, trusted comment, global signature
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return core::fail("the update signature is not a minisign signature");
    auto sig = decode(lines[1]);
    auto global = decode(lines[3]);
    // The 74 bytes are a 2-byte algorithm mark, an 8-byte key id and a 64-byte signature. The size
    // check must come first, as the fixed offsets below rely on it.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return core::fail("the update signature is not a minisign signature");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return core::fail("the update signature uses an unknown algorithm");
    // Compared ahead of the signature so that a wrong key gets its own message instead of looking
    // like a damaged package.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
        return core::fail("the update was signed with a different key");

    const std::uint8_t* signature = sig->data() + 10;
    int ok;
    if (prehashed) {
        // The prehashed form signs the 64-byte BLAKE2b digest of the data, so the digest length
        // must stay at this maximum.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
    } else {
        ok = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
    }
    if (ok != 0) return core::fail("the update package does not match its signature");

    std::string_view comment = lines[2].substr(kTrusted.size());
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix. This ties the comment to this very package: one taken from another signature file
    // fails.
    std::vector<std::uint8_t> bound(signature, signature + 64);
    bound.insert(bound.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), bound.data(), bound.size(), key.key.data()) !=
        0)
        return core::fail("the trusted comment of the update signature has been altered");
    // Copied, because the view points into the decoded file, which ends with this call.
    return std::string(comment);
}

}  // namespace updater::minisign
