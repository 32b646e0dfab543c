/*
 * Reads a print frame in one forward pass, checking each claimed length against the bytes left,
 * and rounds capture rectangles to whole pixels. A Frame borrows from the bytes it was parsed
 * from, so they must outlive it.
 */
#include <bit>
#include <cmath>
#include <cstring>

#include "print/print.hpp"

namespace print {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before its shift: one of 0x80 or more moved up 24 bits would overflow
    // int.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

double le_double(const std::uint8_t* p) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    return std::bit_cast<double>(bits);
}

}  // namespace

core::Result<core::Bytes> raw_body(const ipc::Raw& raw) {
    const auto bytes = raw.bytes();
    if (!bytes) return core::fail(core::Error::Kind::invalid, std::string(kJsonBodyText));
    return core::Bytes(bytes->begin(), bytes->end());
}

core::Result<Frame> parse(std::span<const std::uint8_t> frame) {
    auto invalid = [](std::string_view text) {
        return core::fail(core::Error::Kind::invalid, std::string(text));
    };
    auto truncated = [&] { return invalid(kTruncatedText); };
    if (frame.size() < 4) return truncated();
    const std::uint64_t title_size = le32(frame.data());
    if (frame.size() - 4 < title_size) return truncated();
    Frame out;
    out.title = std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, title_size);
    if (!core::is_valid_utf8(out.title)) return invalid(kTitleText);
    std::size_t at = 4 + title_size;
    if (at == frame.size()) return invalid(kNoPagesText);
    while (at < frame.size()) {
        const std::size_t left = frame.size() - at;
        // Two doubles and the PDF length take 20 bytes; a length of 0 passes here and is refused
        // by merge.
        if (left < 20) return truncated();
        const std::uint8_t* head = frame.data() + at;
        const std::uint64_t pdf_size = le32(head + 16);
        if (left - 20 < pdf_size) return truncated();
        out.pages.push_back(
            {le_double(head), le_double(head + 8), frame.subspan(at + 20, pdf_size)});
        // After a 5-byte title the first record starts at 9; if its PDF has 100 bytes, the next
        // starts at 129.
        at += 20 + pdf_size;
    }
    return out;
}

Rect capture_rect(const Rect& asked) {
    // A width of 20.2 at x 10.6 becomes 21 at 10.
    return {std::floor(asked.x), std::floor(asked.y), std::ceil(asked.width),
            std::ceil(asked.height)};
}

}  // namespace print
