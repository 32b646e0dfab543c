#include "media/codec.hpp"

// Before libjpeg's header, which uses FILE and size_t without declaring them.
#include <jerror.h>
#include <jpeglib.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "media/heif_decoder.hpp"

namespace media {

namespace {

bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
    return b.size() >= at + magic.size() &&
           std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

std::uint32_t le16(const std::uint8_t* p) {
    return std::uint32_t(p[1]) << 8 | p[0];
}

// ---- GIF ------------------------------------------------------------------

// The bytes of a GIF up to the end of its first image, followed by the
// trailer: the loader then has one frame to decode whatever the file holds
// after it. None when the blocks before that image are malformed, or when
// the screen or that image is past the budget: the loader announces only
// the screen, yet gives the image all the memory it asks for.
std::optional<core::Bytes> gif_first_image(std::span<const std::uint8_t> b) {
    auto table_size = [](std::uint8_t packed) {
        return (packed & 0x80) ? std::size_t(3) << ((packed & 0x07) + 1) : std::size_t(0);
    };
    // Data sub-blocks from `at`: the offset after their terminator.
    auto skip_blocks = [&](std::size_t at) -> std::optional<std::size_t> {
        while (at < b.size() && b[at] != 0) at += 1 + std::size_t(b[at]);
        if (at >= b.size()) return std::nullopt;
        return at + 1;
    };
    if (b.size() < 13 || !within_pixel_budget(le16(&b[6]), le16(&b[8]))) return std::nullopt;
    std::size_t at = 13 + table_size(b[10]);
    while (at < b.size()) {
        if (b[at] == 0x21) {  // an extension: label, then sub-blocks
            auto next = skip_blocks(at + 2);
            if (!next) return std::nullopt;
            at = *next;
        } else if (b[at] == 0x2C) {  // the image: descriptor, table, code size, data
            if (at + 10 > b.size()) return std::nullopt;
            if (!within_pixel_budget(le16(&b[at + 5]), le16(&b[at + 7]))) return std::nullopt;
            auto end = skip_blocks(at + 10 + table_size(b[at + 9]) + 1);
            if (!end) return std::nullopt;
            core::Bytes first(b.begin(), b.begin() + std::ptrdiff_t(*end));
            first.push_back(0x3B);
            return first;
        } else {
            return std::nullopt;  // the trailer before any image, or no block at all
        }
    }
    return std::nullopt;
}

// ---- gdk-pixbuf loaders ---------------------------------------------------

// Told the size once the loader has read it, before any pixel: past the
// budget, a zero size makes the loader stop there (as
// gdk_pixbuf_get_file_info stops it) and the flag refuses the picture even
// were a loader to go on.
void on_size(GdkPixbufLoader* loader, int width, int height, gpointer over_budget) {
    if (width >= 0 && height >= 0 &&
        within_pixel_budget(std::uint64_t(width), std::uint64_t(height)))
        return;
    *static_cast<bool*>(over_budget) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The loader for the MIME type `type`, never one gdk-pixbuf guesses.
std::expected<Pixbuf, CodecError> with_loader(const char* type,
                                              std::span<const std::uint8_t> data) {
    GError* error = nullptr;
    GdkPixbufLoader* made = gdk_pixbuf_loader_new_with_mime_type(type, &error);
    if (!made) {
        g_clear_error(&error);
        return std::unexpected(CodecError::decode);  // no loader for it on this machine
    }
    auto loader = core::glib::Ref<GdkPixbufLoader>::adopt(made);
    bool over_budget = false;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size), &over_budget);
    bool loaded =
        !over_budget && gdk_pixbuf_loader_write(loader.get(), data.data(), data.size(), &error);
    // Closing is needed in every case; it reports a picture that ended early.
    loaded =
        gdk_pixbuf_loader_close(loader.get(), error ? nullptr : &error) && loaded && !over_budget;
    const bool out_of_memory = error && error->domain == GDK_PIXBUF_ERROR &&
                               error->code == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    g_clear_error(&error);
    GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf) return std::unexpected(out_of_memory ? CodecError::memory : CodecError::decode);
    return Pixbuf::share(pixbuf);
}

// ---- WebP -----------------------------------------------------------------

// Debian's gdk-pixbuf has no WebP loader of its own, so libwebp reads it;
// its header reader gives the size it then decodes. An animation is refused
// (libwebp's plain decoder reads none).
std::expected<Pixbuf, CodecError> with_libwebp(std::span<const std::uint8_t> data) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK ||
        features.has_animation)
        return std::unexpected(CodecError::decode);
    if (!within_pixel_budget(std::uint64_t(std::max(features.width, 0)),
                             std::uint64_t(std::max(features.height, 0))))
        return std::unexpected(CodecError::decode);
    const bool alpha = features.has_alpha;
    auto pixbuf = Pixbuf::adopt(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, features.width, features.height));
    if (!pixbuf) return std::unexpected(CodecError::memory);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    std::uint8_t* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    const std::size_t size = gdk_pixbuf_get_byte_length(pixbuf.get());
    const auto* decoded = alpha ? WebPDecodeRGBAInto(data.data(), data.size(), pixels, size, stride)
                                : WebPDecodeRGBInto(data.data(), data.size(), pixels, size, stride);
    if (!decoded) return std::unexpected(CodecError::decode);
    return pixbuf;
}

// ---- JPEG -----------------------------------------------------------------

// The orientation an Exif segment gives (1 to 8), or 0: the one tag read
// from the first directory, as gdk-pixbuf's own JPEG loader reads it.
int exif_orientation(jpeg_saved_marker_ptr marker) {
    for (; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 14 ||
            std::memcmp(marker->data, "Exif\0\0", 6) != 0)
            continue;
        const std::uint8_t* t = marker->data + 6;
        const std::size_t size = marker->data_length - 6;
        const bool little = t[0] == 'I';
        auto u16 = [&](std::size_t at) -> std::uint32_t {
            return little ? std::uint32_t(t[at]) | std::uint32_t(t[at + 1]) << 8
                          : std::uint32_t(t[at]) << 8 | std::uint32_t(t[at + 1]);
        };
        auto u32 = [&](std::size_t at) {
            return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
        };
        const std::size_t ifd = u32(4);
        if (ifd > size || size - ifd < 2) return 0;
        const std::size_t count = u16(ifd);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t entry = ifd + 2 + 12 * i;
            if (entry > size || size - entry < 12) return 0;
            if (u16(entry) == 0x0112) {
                const std::uint32_t value = u16(entry + 8);
                return value >= 1 && value <= 8 ? int(value) : 0;
            }
        }
        return 0;
    }
    return 0;
}

// One decompression. Everything the error jump leaves behind lives here,
// with no destructor, so libjpeg's longjmp skips nothing.
struct JpegRun {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    const std::stop_token* stop;
    int longer_side_at_least;
    GdkPixbuf* pixbuf = nullptr;  // owned by the caller once made
    int orientation = 0;
    CodecError failure = CodecError::decode;
};

// The most memory libjpeg may count for one picture. A progressive or
// multi-scan picture keeps every component's coefficients whole until its
// last scan: 2 bytes a sample, 8 bytes a pixel for four components. Each
// component is padded to whole blocks of its sampling factors (up to 4 by 4:
// 32 pixels either way), so a picture within the budget pads to at most
// 102.1 million pixels (1537 × 65061 becomes 1568 × 65088), 817 MB. libjpeg
// counts its own working rows against the same cap before it looks whether
// the coefficients fit (a few MB for the widest rows: 825 MB in all for four
// components 4 by 4 of 65057 × 1537); past the cap it would need a backing
// store it does not have, and the picture is refused. A ninth byte a pixel
// leaves room for both; a picture of more than four components at the whole
// budget is still refused before its coefficients are allocated.
constexpr long kJpegMemoryCap = long(kPixelBudget * 9);

// Error codes of our own, past libjpeg's table.
constexpr int kTooManyScans = 1000, kStopped = 1001;

[[noreturn]] void jpeg_fail(j_common_ptr common) {
    auto* run = static_cast<JpegRun*>(common->client_data);
    const int code = common->err->msg_code;
    run->failure = code == JERR_OUT_OF_MEMORY ? CodecError::memory
                   : code == kStopped         ? CodecError::stopped
                                              : CodecError::decode;
    std::longjmp(run->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}

// Called between rows of every pass, progressive scans included.
void jpeg_progress(j_common_ptr common) {
    auto* run = static_cast<JpegRun*>(common->client_data);
    int code = 0;
    if (run->stop->stop_requested())
        code = kStopped;
    else if (run->info.input_scan_number > kMaxJpegScans)
        code = kTooManyScans;
    if (!code) return;
    common->err->msg_code = code;
    common->err->error_exit(common);
}

// CMYK as Adobe writes it (inverted) or plainly, to RGB, in place: the row
// holds 4 bytes a pixel in and 3 out.
void cmyk_to_rgb(std::uint8_t* row, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x) {
        int c = row[4 * x], m = row[4 * x + 1], y = row[4 * x + 2], k = row[4 * x + 3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        row[3 * x] = std::uint8_t(c * k / 255);
        row[3 * x + 1] = std::uint8_t(m * k / 255);
        row[3 * x + 2] = std::uint8_t(y * k / 255);
    }
}

// False with run->failure set; the caller destroys run->info either way.
bool run_jpeg(JpegRun* run, std::span<const std::uint8_t> data) {
    if (setjmp(run->jump)) return false;
    jpeg_create_decompress(&run->info);  // keeps err and client_data only
    run->info.mem->max_memory_to_use = kJpegMemoryCap;
    run->progress.progress_monitor = jpeg_progress;
    run->info.progress = &run->progress;
    jpeg_mem_src(&run->info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_save_markers(&run->info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&run->info, TRUE);
    if (!within_pixel_budget(run->info.image_width, run->info.image_height)) return false;
    run->orientation = exif_orientation(run->info.marker_list);
    const bool cmyk =
        run->info.jpeg_color_space == JCS_CMYK || run->info.jpeg_color_space == JCS_YCCK;
    run->info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    const JDIMENSION longer = std::max(run->info.image_width, run->info.image_height);
    if (run->longer_side_at_least > 0)
        for (unsigned denom : {8u, 4u, 2u})
            if (longer / denom >= JDIMENSION(run->longer_side_at_least)) {
                run->info.scale_num = 1;
                run->info.scale_denom = denom;
                break;
            }
    // A progressive picture reads all its scans here.
    jpeg_start_decompress(&run->info);
    run->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(run->info.output_width),
                                 int(run->info.output_height));
    if (!run->pixbuf) {
        run->failure = CodecError::memory;
        return false;
    }
    const int stride = gdk_pixbuf_get_rowstride(run->pixbuf);
    std::uint8_t* pixels = gdk_pixbuf_get_pixels(run->pixbuf);
    JSAMPARRAY wide = nullptr;  // a CMYK row is wider than the pixbuf's
    if (cmyk)
        wide = (*run->info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&run->info),
                                              JPOOL_IMAGE, run->info.output_width * 4, 1);
    while (run->info.output_scanline < run->info.output_height) {
        std::uint8_t* out = pixels + std::size_t(run->info.output_scanline) * std::size_t(stride);
        JSAMPROW row = cmyk ? wide[0] : out;
        jpeg_read_scanlines(&run->info, &row, 1);
        if (cmyk) {
            cmyk_to_rgb(row, run->info.output_width, run->info.saw_Adobe_marker);
            std::memcpy(out, row, std::size_t(run->info.output_width) * 3);
        }
    }
    return true;
}

// JPEG through libjpeg itself, not gdk-pixbuf's loader: the size checked is
// the one its own header reader gives, and a progressive picture's scans
// are counted and the stop token looked at while they are read.
std::expected<Pixbuf, CodecError> with_libjpeg(std::span<const std::uint8_t> data,
                                               const DecodeOptions& options) {
    JpegRun run{};
    run.stop = &options.stop;
    run.longer_side_at_least = options.longer_side_at_least;
    run.info.err = jpeg_std_error(&run.errors);
    run.errors.error_exit = jpeg_fail;
    run.errors.output_message = jpeg_quiet;
    run.info.client_data = &run;
    const bool read = run_jpeg(&run, data);
    jpeg_destroy_decompress(&run.info);
    auto pixbuf = Pixbuf::adopt(run.pixbuf);
    if (!read) return std::unexpected(run.failure);
    if (run.orientation > 1)
        gdk_pixbuf_set_option(pixbuf.get(), "orientation", std::to_string(run.orientation).c_str());
    return pixbuf;
}

}  // namespace

std::optional<Format> format_of(std::span<const std::uint8_t> b) {
    if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return Format::png;
    // libjpeg needs only the start-of-image marker; it passes over stray
    // bytes before the next one.
    if (starts_with(b, 0, "\xFF\xD8")) return Format::jpeg;
    if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return Format::gif;
    if (starts_with(b, 0, "BM")) return Format::bmp;
    for (std::string_view tiff : {std::string_view("II*\0", 4), std::string_view("MM\0*", 4)})
        if (starts_with(b, 0, tiff)) return Format::tiff;
    if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return Format::webp;
    // An ISO base media file whose brand is one of the HEIF family.
    if (starts_with(b, 4, "ftyp"))
        for (std::string_view brand :
             {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
            if (starts_with(b, 8, brand)) return Format::heif;
    return std::nullopt;
}

std::expected<Pixbuf, CodecError> decode(std::span<const std::uint8_t> data,
                                         const DecodeOptions& options) {
    const auto format = format_of(data);
    if (!format) return std::unexpected(CodecError::decode);
    switch (*format) {
        case Format::jpeg:
            return with_libjpeg(data, options);
        case Format::webp:
            return with_libwebp(data);
        case Format::gif: {
            auto first = gif_first_image(data);
            if (!first) return std::unexpected(CodecError::decode);
            return with_loader("image/gif", *first);
        }
        case Format::png:
            return with_loader("image/png", data);
        case Format::bmp:
            return with_loader("image/bmp", data);
        case Format::tiff:
            return with_loader("image/tiff", data);
        case Format::heif:
            // What its streams hold is known only once decoded: never here.
            return std::unexpected(CodecError::decode);
    }
    return std::unexpected(CodecError::decode);
}

std::expected<core::Bytes, CodecError> reencode(std::span<const std::uint8_t> data, Encoding to,
                                                std::stop_token stop) {
    if (format_of(data) == Format::heif) return reencode_heif(data, to, std::move(stop));
    auto pixbuf = decode(data, {.stop = std::move(stop)});
    if (!pixbuf) return std::unexpected(pixbuf.error());
    return encode(pixbuf->get(), to);
}

std::expected<core::Bytes, CodecError> encode(GdkPixbuf* pixbuf, Encoding to) {
    gchar* buffer = nullptr;
    gsize size = 0;
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size,
                                           to == Encoding::png ? "png" : "jpeg", nullptr, nullptr);
    core::glib::Freed<gchar> owned(buffer);
    if (!saved) return std::unexpected(CodecError::encode);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    return core::Bytes(bytes, bytes + size);
}

}  // namespace media
