// Small picture files that cost a careless decoder far more than their size:
// headers announcing huge rasters with next to no pixel data, GIFs with
// thousands of frames, and PNGs deflated as their rows are made. Header-only;
// png_of_rows needs zlib linked.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

namespace hostile_detail {

inline std::string le16(std::uint32_t v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF)};
}
inline std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}
inline std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}

// One GIF image of `width` × `height` with a two-colour code size: a clear
// code, one pixel of colour 0 and the end code. Decoders fill the rest.
inline std::string gif_image(std::uint32_t width, std::uint32_t height) {
    return char(0x2C) + le16(0) + le16(0) + le16(width) + le16(height) + '\0' +
           std::string{2, 2, 0x44, 0x01, 0};
}

}  // namespace hostile_detail

// A GIF of a few dozen bytes whose screen and only image are `width` ×
// `height`.
inline std::string gif_announcing(std::uint32_t width, std::uint32_t height) {
    using namespace hostile_detail;
    return "GIF89a" + le16(width) + le16(height) + std::string{char(0x80), 0, 0} +
           std::string{0, 0, 0, char(0xFF), char(0xFF), char(0xFF)} + gif_image(width, height) +
           ';';
}

// A GIF animation of `frames` images of `width` × `height`; with `damaged`,
// every image after the first has a code size no decoder accepts.
inline std::string gif_frames(std::uint32_t width, std::uint32_t height, int frames,
                              bool damaged = false) {
    using namespace hostile_detail;
    std::string gif = "GIF89a" + le16(width) + le16(height) + std::string{char(0x80), 0, 0} +
                      std::string{0, 0, 0, char(0xFF), char(0xFF), char(0xFF)};
    // A graphic control block before each image: shown for 10 ms.
    const std::string control{char(0x21), char(0xF9), 4, 0, 1, 0, 0, 0};
    gif += control + gif_image(width, height);
    std::string later = control + gif_image(width, height);
    if (damaged) later[later.size() - 5] = char(0x7F);
    for (int i = 1; i < frames; ++i) gif += later;
    return gif + ';';
}

// A 1,080-byte BMP: 8-bit run-length coded, the end-of-picture code at once.
inline std::string bmp_announcing(std::uint32_t width, std::uint32_t height) {
    using namespace hostile_detail;
    const std::uint32_t offset = 14 + 40 + 1024;
    std::string bmp = "BM" + le32(offset + 2) + le32(0) + le32(offset);
    bmp += le32(40) + le32(width) + le32(height) + le16(1) + le16(8) + le32(1) + le32(2) +
           le32(2835) + le32(2835) + le32(256) + le32(0);
    for (int i = 0; i < 256; ++i) bmp += std::string{char(i), char(i), char(i), 0};
    return bmp + std::string{0, 1};
}

// A bilevel TIFF of `width` × `height` white pixels in one PackBits strip:
// two bytes for every 128 bytes of pixels.
inline std::string tiff_announcing(std::uint32_t width, std::uint32_t height) {
    using namespace hostile_detail;
    std::string row;
    std::uint32_t left = (width + 7) / 8;
    for (; left > 0;) {
        const std::uint32_t run = left < 128 ? left : 128;
        row += {char(257 - run), 0};  // the next byte, `run` times
        left -= run;
    }
    std::string strip;
    strip.reserve(row.size() * height);
    for (std::uint32_t y = 0; y < height; ++y) strip += row;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    const Entry entries[] = {
        {256, 4, width}, {257, 4, height}, {258, 3, 1},
        {259, 3, 32773}, {262, 3, 0},      {273, 4, 0},
        {277, 3, 1},     {278, 4, height}, {279, 4, std::uint32_t(strip.size())},
    };
    const std::uint32_t count = sizeof entries / sizeof entries[0];
    const std::uint32_t data_at = 8 + 2 + 12 * count + 4;
    std::string tiff = std::string("II*\0", 4) + le32(8) + le16(count);
    for (const Entry& e : entries) {
        const std::uint32_t value = e.tag == 273 ? data_at : e.value;
        tiff += le16(e.tag) + le16(e.type) + le32(1) +
                (e.type == 3 ? le16(value) + le16(0) : le32(value));
    }
    return tiff + le32(0) + strip;
}

// A PNG of `width` × `height` (bit depth and colour type as the format
// numbers them), each row filled by `fill(y, row)` (the row's bytes after its
// filter byte, zero on entry) and deflated at once: a picture of gigabytes
// costs its maker one row of memory.
inline std::string png_of_rows(std::uint32_t width, std::uint32_t height, int depth, int colour,
                               const std::function<void(std::uint32_t, std::string&)>& fill) {
    using namespace hostile_detail;
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string body = type + data;
        auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
        return be32(std::uint32_t(data.size())) + body + be32(std::uint32_t(crc));
    };
    const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const std::size_t row_bytes = (std::size_t(width) * std::size_t(channels * depth) + 7) / 8;
    z_stream z{};
    deflateInit(&z, 1);
    std::string row, pixels, compressed;
    std::vector<unsigned char> out(1 << 16);
    for (std::uint32_t y = 0; y <= height; ++y) {
        const bool last = y == height;
        if (!last) {
            pixels.assign(row_bytes, '\0');
            fill(y, pixels);
            row = '\0' + pixels;
        }
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : uInt(row.size());
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const std::string header =
        be32(width) + be32(height) + char(depth) + char(colour) + std::string{0, 0, 0};
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", compressed) +
           chunk("IEND", "");
}

}  // namespace testing_support
