// Small picture files that cost a careless decoder far more than their size:
// headers announcing huge rasters with next to no pixel data, GIFs with
// thousands of frames, PNGs deflated as their rows are made, JPEGs whose
// segments mislead a parser or whose scans repeat, HEIFs whose boxes state
// less than their streams hold. Header-only; png_of_rows
// needs zlib linked, the JPEG makers libjpeg.
#pragma once

// Before libjpeg's header, which uses FILE and size_t without declaring them.
#include <jpeglib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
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

// A GIF of a few dozen bytes whose only image is `width` × `height`, on a
// screen of the same size or of `screen_width` × `screen_height`.
inline std::string gif_announcing(std::uint32_t width, std::uint32_t height,
                                  std::uint32_t screen_width = 0, std::uint32_t screen_height = 0) {
    using namespace hostile_detail;
    if (!screen_width) screen_width = width, screen_height = height;
    return "GIF89a" + le16(screen_width) + le16(screen_height) + std::string{char(0x80), 0, 0} +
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
// two bytes for every 128 bytes of pixels. With `repeated_size`, the size
// tags are given a second time, saying 1 × 1.
inline std::string tiff_announcing(std::uint32_t width, std::uint32_t height,
                                   bool repeated_size = false) {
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
    std::vector<Entry> entries = {
        {256, 4, width}, {257, 4, height}, {258, 3, 1},
        {259, 3, 32773}, {262, 3, 0},      {273, 4, 0},
        {277, 3, 1},     {278, 4, height}, {279, 4, std::uint32_t(strip.size())},
    };
    if (repeated_size) entries.insert(entries.begin() + 2, {{256, 4, 1}, {257, 4, 1}});
    const auto count = std::uint32_t(entries.size());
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

// A PNG of `width` × `height` zero samples stored interlaced (Adam7): every
// row of every pass is a filter byte and zeros.
inline std::string png_interlaced_blank(std::uint32_t width, std::uint32_t height, int depth,
                                        int colour) {
    std::string png = png_of_rows(1, 1, depth, colour, [](std::uint32_t, std::string&) {});
    const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    // The rows of all passes, deflated as a stream of zeros of that length.
    z_stream z{};
    deflateInit(&z, 1);
    std::string compressed;
    std::vector<unsigned char> zeros(1 << 16), out(1 << 16);
    auto deflate_zeros = [&](std::uint64_t length, bool last) {
        do {
            const auto take = std::uint32_t(std::min<std::uint64_t>(length, zeros.size()));
            length -= take;
            z.next_in = zeros.data();
            z.avail_in = take;
            do {
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                deflate(&z, last && length == 0 ? Z_FINISH : Z_NO_FLUSH);
                compressed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        } while (length > 0);
    };
    std::uint64_t total = 0;
    for (const auto& p : passes) {
        const std::uint64_t w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
        const std::uint64_t h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
        if (w && h) total += h * (1 + (w * std::uint64_t(channels * depth) + 7) / 8);
    }
    deflate_zeros(total, true);
    deflateEnd(&z);
    using namespace hostile_detail;
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string body = type + data;
        auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
        return be32(std::uint32_t(data.size())) + body + be32(std::uint32_t(crc));
    };
    (void)png;
    const std::string header =
        be32(width) + be32(height) + char(depth) + char(colour) + std::string{0, 0, 1};
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", compressed) +
           chunk("IEND", "");
}

// A `width` × `height` mid-grey colour JPEG made by libjpeg, progressive or
// baseline; with `cmyk`, of four components, as print files are.
inline std::string jpeg_of(int width, int height, bool progressive, bool cmyk = false) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = cmyk ? 4 : 3;
    info.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&info);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(std::size_t(width) * std::size_t(info.input_components), 128);
    JSAMPROW rows[1] = {row.data()};
    while (info.next_scanline < info.image_height) jpeg_write_scanlines(&info, rows, 1);
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return out;
}

// Where each segment of a JPEG starts, its marker, and (for a scan) where its
// entropy-coded data ends.
struct JpegSegment {
    std::size_t at, end;
    unsigned char marker;
};
inline std::vector<JpegSegment> jpeg_segments(const std::string& j) {
    std::vector<JpegSegment> out;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(j[i]); };
    std::size_t at = 2;
    while (at + 4 <= j.size() && byte(at + 1) != 0xD9) {
        const std::size_t length = std::size_t(byte(at + 2)) << 8 | byte(at + 3);
        std::size_t end = at + 2 + length;
        if (byte(at + 1) == 0xDA)
            while (end + 1 < j.size() && !(byte(end) == 0xFF && byte(end + 1) != 0 &&
                                           !(byte(end + 1) >= 0xD0 && byte(end + 1) <= 0xD7)))
                ++end;
        out.push_back({at, end, byte(at + 1)});
        at = end;
    }
    return out;
}

// `jpeg` with its frame header saying `width` × `height`: its scans then end
// long before the picture does, and libjpeg fills the rest.
inline std::string jpeg_announcing(std::string jpeg, std::uint16_t width, std::uint16_t height) {
    for (const auto& segment : jpeg_segments(jpeg))
        if (segment.marker == 0xC0 || segment.marker == 0xC2) {
            jpeg[segment.at + 5] = char(height >> 8), jpeg[segment.at + 6] = char(height & 0xFF);
            jpeg[segment.at + 7] = char(width >> 8), jpeg[segment.at + 8] = char(width & 0xFF);
        }
    return jpeg;
}

// `jpeg` with a stuffed zero (FF 00) and two bytes after its start, then a
// comment holding a frame header of 16 × 16: libjpeg passes over the first
// and skips the comment, while a parser taking FF 00 for a segment of that
// length lands on the header inside the comment.
inline std::string jpeg_with_decoy_frame(const std::string& jpeg) {
    const std::string decoy{char(0xFF), char(0xC0), 0, 17, 8,    0, 16, 0,    16, 3,
                            1,          0x22,       0, 2,  0x11, 1, 3,  0x11, 1};
    const std::string comment =
        std::string{char(0xFF), char(0xFE), 0, char(2 + decoy.size())} + decoy;
    return jpeg.substr(0, 2) + std::string{char(0xFF), 0, 0, 6} + comment + jpeg.substr(2);
}

// A progressive `jpeg` whose last scan is repeated until it has `scans`
// scans, with a stray byte after its start (libjpeg passes over it; the
// file no longer begins FF D8 FF).
inline std::string jpeg_repeating_scans(const std::string& jpeg, int scans) {
    const auto segments = jpeg_segments(jpeg);
    int count = 0;
    const JpegSegment* last = nullptr;
    for (const auto& segment : segments)
        if (segment.marker == 0xDA) ++count, last = &segment;
    const std::string scan = jpeg.substr(last->at, last->end - last->at);
    std::string out = jpeg.substr(0, 2) + '\0' + jpeg.substr(2, last->end - 2);
    for (; count < scans; ++count) out += scan;
    return out + jpeg.substr(last->end);
}

// Bytes that end where an unreadable page begins: a reader that looks one
// byte past them faults.
class GuardedBytes {
  public:
    explicit GuardedBytes(const std::string& bytes) {
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        length_ = (bytes.size() + page - 1) / page * page + page;
        void* mapped =
            ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) std::abort();
        base_ = static_cast<std::uint8_t*>(mapped);
        ::mprotect(base_ + length_ - page, page, PROT_NONE);
        data_ = base_ + length_ - page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() { ::munmap(base_, length_); }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0, size_ = 0;
};

// A WebP of 30 bytes: the extended header (VP8X) and nothing after it.
inline std::string webp_header_only() {
    using namespace hostile_detail;
    return "RIFF" + le32(22) + "WEBPVP8X" + le32(10) + std::string(4, '\0') +
           std::string{char(0xFF), 0, 0, char(0xFF), 0, 0};
}

// `heif` with the size its first image spatial extent property (`ispe`)
// states set to `width` × `height`; its HEVC stream still holds the picture
// it held. Empty when it has no such property.
inline std::string heif_stating(std::string heif, std::uint32_t width, std::uint32_t height) {
    using namespace hostile_detail;
    const std::size_t type = heif.find("ispe");
    if (type == std::string::npos || heif.size() - type < 16) return {};
    // After the type: version and flags, then the width and the height.
    heif.replace(type + 8, 8, be32(width) + be32(height));
    return heif;
}

// Pictures that pass a check reading the size in the wrong place, each made
// to announce more than the pixel budget where its decoder reads the size,
// and less where a hand parser would look.
struct HostilePicture {
    const char* name;
    std::string bytes;
};
inline std::vector<HostilePicture> misleading_pictures() {
    return {
        {"JPEG, FF 00 and a decoy frame in a comment",
         jpeg_with_decoy_frame(jpeg_announcing(jpeg_of(16, 16, false), 10001, 10000))},
        {"TIFF giving its size twice", tiff_announcing(10001, 10000, true)},
        {"GIF, 1 x 1 screen, large first image", gif_announcing(10001, 10000, 1, 1)},
        {"WebP, header only", webp_header_only()},
    };
}

}  // namespace testing_support
