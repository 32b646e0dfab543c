#include "support/ocr_worker.hpp"

#include <cairo.h>
#include <libheif/heif.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "support/process.hpp"

namespace testing_support {

namespace {

// A white RGB surface on which `draw` has painted in black.
cairo_surface_t* painted(int width, int height, double font_size,
                         const std::function<void(void* cairo)>& draw) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, font_size);
    draw(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

std::string le16(int v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF)};
}

heif_error append_to(heif_context*, const void* data, std::size_t size, void* out) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

void require(heif_error error) {
    if (error.code != heif_error_Ok) throw std::runtime_error(error.message);
}

}  // namespace

std::string render_png(int width, int height, double font_size,
                       const std::function<void(void* cairo)>& draw) {
    cairo_surface_t* surface = painted(width, height, font_size, draw);
    std::string png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

GreyPicture render_grey(int width, int height, double font_size,
                        const std::function<void(void* cairo)>& draw) {
    cairo_surface_t* surface = painted(width, height, font_size, draw);
    GreyPicture picture{width, height, {}};
    picture.levels.reserve(std::size_t(width) * std::size_t(height));
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
        for (int x = 0; x < width; ++x) picture.levels.push_back(std::uint8_t(row[x] & 0xFF));
    }
    cairo_surface_destroy(surface);
    return picture;
}

std::string gif_of(const GreyPicture& picture, bool clear_white) {
    std::string gif = "GIF89a" + le16(picture.width) + le16(picture.height);
    gif += {char(0xF7), 0, 0};  // a global table of 256 colours
    for (int i = 0; i < 256; ++i) {
        const char level = char(clear_white && i == 255 ? 0 : i);
        gif += {level, level, level};
    }
    if (clear_white) gif += {char(0x21), char(0xF9), 4, 1, 0, 0, char(255), 0};
    gif += char(0x2C) + le16(0) + le16(0) + le16(picture.width) + le16(picture.height) + '\0';
    // Each pixel its own 9-bit code, a clear code before the table would
    // need wider codes: valid LZW data, no compression.
    gif += char(8);
    std::string codes;
    std::uint32_t bits = 0;
    int pending = 0;
    auto put = [&](int code) {
        bits |= std::uint32_t(code) << pending;
        for (pending += 9; pending >= 8; pending -= 8, bits >>= 8) codes += char(bits & 0xFF);
    };
    put(256);
    int since_clear = 0;
    for (std::uint8_t level : picture.levels) {
        if (since_clear == 250) put(256), since_clear = 0;
        put(clear_white ? (level < 128 ? 0 : 255) : level);
        ++since_clear;
    }
    put(257);
    if (pending > 0) codes += char(bits & 0xFF);
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
        gif += char(n) + codes.substr(at, n);
    }
    return gif + '\0' + ';';
}

std::string heic_of(const GreyPicture& picture, bool clear_white) {
    const int stored_width = picture.height, stored_height = picture.width;
    const int channels = clear_white ? 4 : 3;
    heif_image* image = nullptr;
    require(heif_image_create(
        stored_width, stored_height, heif_colorspace_RGB,
        clear_white ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image));
    std::unique_ptr<heif_image, decltype(&heif_image_release)> owned(image, heif_image_release);
    require(heif_image_add_plane(image, heif_channel_interleaved, stored_width, stored_height, 8));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Turned a quarter counter-clockwise: the displayed top row becomes the
    // stored left column, read from the bottom up.
    for (int sy = 0; sy < stored_height; ++sy)
        for (int sx = 0; sx < stored_width; ++sx) {
            const std::uint8_t level = picture.levels[std::size_t(sx) * std::size_t(picture.width) +
                                                      std::size_t(picture.width - 1 - sy)];
            std::uint8_t* pixel = plane + std::ptrdiff_t(sy) * stride + sx * channels;
            pixel[0] = pixel[1] = pixel[2] = clear_white ? 0 : level;
            if (clear_white) pixel[3] = std::uint8_t(255 - level);
        }
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    heif_encoder* encoder = nullptr;
    require(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoder));
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> owned_encoder(
        encoder, heif_encoder_release);
    require(heif_encoder_set_lossy_quality(encoder, 90));
    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
        heif_encoding_options_alloc(), heif_encoding_options_free);
    options->image_orientation = heif_orientation_rotate_90_cw;
    require(heif_context_encode_image(context.get(), image, encoder, options.get(), nullptr));
    std::string heic;
    heif_writer writer{1, append_to};
    require(heif_context_write(context.get(), &writer, &heic));
    return heic;
}

void draw_text(void* cairo, double x, double y, const std::string& text) {
    auto* cr = static_cast<cairo_t*>(cairo);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

void rotate(void* cairo, double x, double y, double degrees) {
    auto* cr = static_cast<cairo_t*>(cairo);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, degrees * 3.14159265358979323846 / 180.0);
}

std::string a4_page_png() {
    return render_png(1240, 1754, 25, [](void* cr) {
        for (int line = 0; line < 40; ++line)
            draw_text(cr, 100, 140 + line * 38,
                      "Line " + std::to_string(line + 1) +
                          ": The quick brown fox jumps over the lazy dog 0123456789");
    });
}

std::string ocr_frame(const std::string& picture) {
    const auto n = static_cast<std::uint32_t>(picture.size());
    std::string frame{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF),
                      char(n >> 24 & 0xFF)};
    return frame + picture;
}

WorkerRun run_worker(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::string& input, bool close_input) {
    PipedChild child = spawn_piped(program, args);
    std::size_t written = 0;
    while (written < input.size()) {
        ssize_t put = ::write(child.in, input.data() + written, input.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;  // the worker stopped reading
        written += std::size_t(put);
    }
    if (close_input) ::close(child.in), child.in = -1;
    WorkerRun run;
    bool out_open = true, err_open = true;
    char buffer[65536];
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? child.out : -1, POLLIN, 0},
                         {err_open ? child.err : -1, POLLIN, 0}};
        // A safety net against a hung test, not a measurement.
        if (::poll(fds, 2, 300'000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else if (i == 0) {
                run.out.append(buffer, std::size_t(got));
            }
        }
    }
    if (child.in >= 0) ::close(child.in);
    ::close(child.out);
    ::close(child.err);
    run.exit_status = wait_exit_status(child.pid);
    return run;
}

}  // namespace testing_support
