/*
 * Converts bytes to and from hex, base64 and percent-encoding, and walks text as UTF-8. The hex
 * and base64 decoders are strict and answer nullopt for malformed input, while percent_decode and
 * utf8_lossy accept anything. Both base64 variants share encode64 and decode64, differing in
 * alphabet and padding. All the UTF-8 functions rest on utf8_sequence, directly or through
 * code_point_at, so they agree on what is valid and on how far to move past what is not.
 */
#include "core/encoding.hpp"

#include <algorithm>
#include <array>

namespace core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Three bytes make 24 bits, written as four groups of six from the top: "Man" is 0x4D616E, the
// groups 19, 22, 5 and 46, and so "TWFu".
std::string encode64(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    // The missing low bits count as zero: "M" (0x4D) gives the groups 19 and 16, thus "TQ==", or
    // "TQ" without padding.
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Collects six bits per character in acc and takes a byte off whenever eight are there. "TQ=="
// loses its padding, then 19 and 16 make 1232 in 12 bits: the byte is 1232 >> 4 = 77, "M", and the
// four bits left are zero. "TR==" would leave a 1 and is refused.
std::optional<Bytes> decode64(std::string_view text, const char* alphabet, bool padded) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;

    std::size_t len = text.size();
    std::size_t pad = 0;
    if (padded) {
        if (len % 4 != 0) return std::nullopt;
        // At most two signs come off. A third one, or one inside the text, fails the table lookup
        // below, as '=' is in neither alphabet.
        while (pad < 2 && len > 0 && text[len - 1] == '=') {
            --len;
            ++pad;
        }
    } else if (len % 4 == 1) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        // Bits already written out stay in acc and fall off its top. That does no harm: at most 12
        // bits are pending at a time, and the mask picks out the byte.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, or the text is not a canonical encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

// Takes digits of either case, though hex_encode writes lowercase. An odd length or any other
// character refuses the whole text; empty text gives empty bytes.
std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode64(bytes, kBase64, true);
}
std::optional<Bytes> base64_decode(std::string_view text) {
    return decode64(text, kBase64, true);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode64(bytes, kBase64Url, false);
}
std::optional<Bytes> base64url_decode(std::string_view text) {
    return decode64(text, kBase64Url, false);
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 with `consumed` set to the
// length of the maximal invalid subpart (at least 1); `cut` tells that the
// subpart is a sound start that the end of `s` interrupted.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed,
                          bool* cut = nullptr) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    consumed = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Bounds for the second byte alone; later bytes use 0x80 to 0xBF. The narrower bounds shut out
    // overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after
    // F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence;
        // consumed stays 1.
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            if (cut) *cut = true;
            return 0;
        }
        unsigned char n = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted in consumed, since it may start a character of its
        // own: in E2 82 41 two bytes are consumed and "A" is read next.
        if (n < l || n > h) return 0;
        consumed = k + 1;
    }
    return need;
}
}  // namespace

// Each maximal invalid subpart becomes one U+FFFD, so E2 82 41 turns into U+FFFD and "A". The
// result can outgrow the input, as a single bad byte becomes three.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed;
        std::size_t n = utf8_sequence(bytes, i, consumed);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += consumed;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed;
        std::size_t n = utf8_sequence(bytes, i, consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Gives the length of the valid start and whether more bytes could still complete what follows:
// "a" with E2 82 gives {1, true}, "a" with FF gives {1, false}.
Utf8Start utf8_start(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed;
        bool cut = false;
        std::size_t n = utf8_sequence(bytes, i, consumed, &cut);
        if (n == 0) return {i, cut};
        i += n;
    }
    return {i, false};
}

// at must lie inside text, because the first byte is read unchecked. The length is at least 1 even
// for invalid bytes, which lets callers step by it without getting stuck.
CodePoint code_point_at(std::string_view text, std::size_t at) {
    std::size_t consumed;
    std::size_t n = utf8_sequence(text, at, consumed);
    if (n == 0) return {U'\uFFFD', consumed};
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    char32_t lead = byte(0);
    if (n == 1) return {lead, 1};
    // The lead byte keeps 7 - n bits; every byte after it adds 6.
    char32_t value = lead & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) value = (value << 6) | (byte(k) & 0x3Fu);
    return {value, n};
}

// Counts code points, not bytes; an invalid subpart counts as one, just as utf8_lossy would
// replace it.
std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += code_point_at(text, at).length) ++count;
    return count;
}

// The code points with Unicode's White_Space property, independent of the locale. The zero width
// space U+200B is not among them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// One forward pass notes where the first non-space character starts and where the last one ends: "
// a b " gives 1 and 4, so "a b". The result views into text. Invalid bytes read as U+FFFD and are
// therefore kept.
std::string_view trim_white_space(std::string_view text) {
    // Starting values that leave begin >= end when no such character is found, so empty or
    // all-white text gives an empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        CodePoint c = code_point_at(text, at);
        if (!is_white_space(c.value)) {
            begin = std::min(begin, at);
            end = at + c.length;
        }
        at += c.length;
    }
    return begin < end ? text.substr(begin, end - begin) : text.substr(0, 0);
}

// Keeps the order and any repeated keys: {"a", "1 2"} and {"b", ""} become "a=1%202&b=". Since
// both sides are encoded, an '&' or '=' inside them cannot be taken for a separator.
std::string encode_pairs(std::span<const TextPair> pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += percent_encode(key);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

// Works byte by byte, so a character outside ASCII becomes several escapes: U+00E9 gives "%C3%A9".
// A space is "%20", not '+'.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Malformed escapes stay as they are: "%41%zz%4" becomes "A%zz%4". '+' is left alone too, and the
// result may hold any byte, including NUL or invalid UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi = -1, lo = -1;
        if (text[i] == '%' && i + 2 < text.size()) {
            hi = hex_value(text[i + 1]);
            lo = hex_value(text[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits, so decoded output is not decoded again: "%2541" gives "%41",
            // not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace core
