/*
 * Renders text with cairo, wraps the pixels as PNG, GIF or HEIC bytes, and feeds a framed picture
 * to a worker process to collect what it prints. A drawing callback paints black on a white
 * surface, which ends up either as PNG or as grey levels, and the GIF and HEIC encoders start from
 * those levels. A separate path turns a table of styles into pictures, each paired with the exact
 * text drawn on it. Cairo surfaces are passed between helpers as raw pointers, and whoever
 * receives one destroys it after reading its pixels.
 */
#include "support/ocr_worker.hpp"

#include <cairo.h>
#include <libheif/heif.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
    // A new image surface starts out zeroed, which is black in RGB24, so white has to be painted
    // before black text can show.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, font_size);
    draw(cr);
    cairo_destroy(cr);
    // Pending drawing must reach the pixel memory before render_grey reads it directly. The caller
    // owns the returned surface and destroys it.
    cairo_surface_flush(surface);
    return surface;
}

// Cairo hands the PNG over in pieces, and the callback appends each to the string passed as
// closure. The lambda captures nothing, because it must convert to a plain C function pointer. The
// surface stays the caller's.
std::string png_of(cairo_surface_t* surface) {
    std::string png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    return png;
}

// Low byte first, as GIF stores its sizes: 1240 is 0x04D8 and becomes D8 04. Only the low 16 bits
// are kept, so a value must lie within 0 to 65535 to survive.
std::string le16(int v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF)};
}

// Write callback for libheif: `out` is the user pointer given to heif_context_write, here the
// result string. It reports success after each append, so that libheif carries on.
heif_error append_to(heif_context*, const void* data, std::size_t size, void* out) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// Turns a libheif error into an exception. Because heic_of can leave at any such call, it puts
// each libheif object under a unique_ptr as soon as it has it.
void require(heif_error error) {
    if (error.code != heif_error_Ok) throw std::runtime_error(error.message);
}

}  // namespace

std::string render_png(int width, int height, double font_size,
                       const std::function<void(void* cairo)>& draw) {
    cairo_surface_t* surface = painted(width, height, font_size, draw);
    std::string png = png_of(surface);
    cairo_surface_destroy(surface);
    return png;
}

GreyPicture render_grey(int width, int height, double font_size,
                        const std::function<void(void* cairo)>& draw) {
    cairo_surface_t* surface = painted(width, height, font_size, draw);
    GreyPicture picture{width, height, {}};
    picture.levels.reserve(std::size_t(width) * std::size_t(height));
    // In RGB24 a pixel is one 32-bit word with blue in the low byte. That byte alone serves as the
    // grey level, so `draw` has to keep red, green and blue equal. Rows are found by the stride,
    // which is in bytes and not in pixels.
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
        for (int x = 0; x < width; ++x) picture.levels.push_back(std::uint8_t(row[x] & 0xFF));
    }
    cairo_surface_destroy(surface);
    return picture;
}

// Builds the file by hand in stream order: header, palette, optional transparency block, image
// descriptor, pixel codes, trailer. Palette index i is grey level i, so a level can be written
// directly as its pixel's code.
std::string gif_of(const GreyPicture& picture, bool clear_white) {
    std::string gif = "GIF89a" + le16(picture.width) + le16(picture.height);
    gif += {char(0xF7), 0, 0};  // a global table of 256 colours
    for (int i = 0; i < 256; ++i) {
        const char level = char(clear_white && i == 255 ? 0 : i);
        gif += {level, level, level};
    }
    // Graphic control extension: four data bytes follow, whose first sets the transparency flag
    // and whose last names index 255 as the transparent one. It has to precede the image it
    // applies to.
    if (clear_white) gif += {char(0x21), char(0xF9), 4, 1, 0, 0, char(255), 0};
    // The frame sits at (0, 0) and covers the whole canvas. The closing zero is added as a char,
    // since a "\0" literal would append nothing.
    gif += char(0x2C) + le16(0) + le16(0) + le16(picture.width) + le16(picture.height) + '\0';
    // Each pixel its own 9-bit code, a clear code before the table would
    // need wider codes: valid LZW data, no compression.
    gif += char(8);
    std::string codes;
    std::uint32_t bits = 0;
    int pending = 0;
    // Packs 9-bit codes lowest bit first. At most 7 bits are left over between calls, so `bits`
    // never holds more than 16. From empty, code 256 emits the byte 00 and leaves a single 1 bit
    // pending.
    auto put = [&](int code) {
        bits |= std::uint32_t(code) << pending;
        for (pending += 9; pending >= 8; pending -= 8, bits >>= 8) codes += char(bits & 0xFF);
    };
    put(256);
    int since_clear = 0;
    for (std::uint8_t level : picture.levels) {
        // A decoder adds a table entry for each code after the first, starting at 258. After 250
        // codes the last entry is 506, still below 512, where codes would grow to 10 bits. Raising
        // the limit much further would make the stream unreadable.
        if (since_clear == 250) put(256), since_clear = 0;
        // With `clear_white` the picture is cut at mid-grey: level 127 becomes opaque black and
        // 128 transparent, so soft glyph edges turn hard.
        put(clear_white ? (level < 128 ? 0 : 255) : level);
        ++since_clear;
    }
    // The end code comes after the last pixel, and the bits still pending are then flushed as a
    // final byte padded with zeros.
    put(257);
    if (pending > 0) codes += char(bits & 0xFF);
    // GIF carries the codes in blocks led by a length byte, hence at most 255 bytes each: 600
    // bytes go out as 255, 255 and 90. The zero appended at the end is the empty block that closes
    // the list.
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
        gif += char(n) + codes.substr(at, n);
    }
    return gif + '\0' + ';';
}

std::string heic_of(const GreyPicture& picture, bool clear_white) {
    // Width and height swap because the pixels are stored turned by a quarter.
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
            // `sx` picks the displayed row and `sy` counts its columns from the right. In a
            // picture 3 wide, stored (0, 0) takes index 2, the top right pixel, and stored (0, 2)
            // takes index 0, the top left one.
            const std::uint8_t level = picture.levels[std::size_t(sx) * std::size_t(picture.width) +
                                                      std::size_t(picture.width - 1 - sy)];
            std::uint8_t* pixel = plane + std::ptrdiff_t(sy) * stride + sx * channels;
            pixel[0] = pixel[1] = pixel[2] = clear_white ? 0 : level;
            // Opacity is the reverse of the level: black text at 0 becomes fully opaque, white at
            // 255 fully transparent, and soft edges keep their in-between values, unlike in
            // gif_of.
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
    // Records the clockwise quarter turn that undoes the stored one. It must match the index
    // arithmetic above, or the picture shows up sideways.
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

// The order matters: moving first makes (x, y) the centre of the turn. The change stays in the
// context and adds to earlier ones, so later draw_text coordinates are relative to the new origin.
void rotate(void* cairo, double x, double y, double degrees) {
    auto* cr = static_cast<cairo_t*>(cairo);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, degrees * 3.14159265358979323846 / 180.0);
}

// Baselines run from 140 to 140 + 39 * 38 = 1622, which leaves the last line well inside the 1754
// pixel height.
std::string a4_page_png() {
    return render_png(1240, 1754, 25, [](void* cr) {
        for (int line = 0; line < 40; ++line)
            draw_text(cr, 100, 140 + line * 38,
                      "Line " + std::to_string(line + 1) +
                          ": The quick brown fox jumps over the lazy dog 0123456789");
    });
}

namespace {

// One row of the table in text_pictures. The rows fill it by position, so a field added or moved
// in the middle shifts the values after it; new fields belong at the end, with a default.
struct Style {
    const char* name;
    const char* family;
    cairo_font_slant_t slant;
    cairo_font_weight_t weight;
    double size;
    std::vector<std::string> lines;
    double degrees = 0;         // turned about the picture's centre
    int noise = 0;              // each pixel moved up to ± this many levels
    double ink = 0, paper = 1;  // grey levels of text and background
    int columns = 0;            // > 0: the words of each line are table cells
    // A page around the text: its size and the start of the first line's
    // baseline (0: fitted to the text, one em of margin).
    int page_width = 0, page_height = 0;
    double page_left = 0, page_baseline = 0;
};

void select_face(cairo_t* cr, const Style& style) {
    cairo_select_font_face(cr, style.family, style.slant, style.weight);
    cairo_set_font_size(cr, style.size);
}

// Splits at each single space. Two spaces in a row give an empty word, which would take up a table
// cell, while a trailing space gives nothing extra.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Works in two passes: text extents decide the picture's size, then the lines are drawn and
// recorded as the truth. For three lines at size 16 the pitch is 25.6, the height ceil(76.8 + 16)
// = 93 and the baselines 24, 49.6 and 75.2.
TextPicture render_style(const Style& style) {
    // Measure on a scratch surface, then lay the lines out with a margin of
    // one em and a line pitch of 1.6 em.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* measure = cairo_create(scratch);
    select_face(measure, style);
    double cell = 0, widest = 0;
    for (const auto& line : style.lines)
        for (const auto& word : words_of(line)) {
            cairo_text_extents_t e;
            cairo_text_extents(measure, word.c_str(), &e);
            cell = std::max(cell, e.x_advance);
        }
    // Each column is as wide as the longest word in the whole table plus two em, so neighbouring
    // cells stay clearly apart.
    cell += 2 * style.size;
    for (const auto& line : style.lines) {
        cairo_text_extents_t e;
        cairo_text_extents(measure, line.c_str(), &e);
        // A table's width comes from its column count and not from its words, so a line with more
        // words than `columns` would run past the right edge.
        widest = std::max(widest, style.columns > 0 ? cell * style.columns : e.x_advance);
    }
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);

    const double pitch = style.size * 1.6;
    // Extra height above and below for a turned text. Turning by 4 degrees moves the ends of a
    // centred line by about 3.5% of its length, so 8% is ample; a much steeper turn needs more.
    const double turn_room = style.degrees != 0 ? widest * 0.08 : 0;
    const int width = style.page_width ? style.page_width : int(std::ceil(widest + 2 * style.size));
    const int height =
        style.page_height
            ? style.page_height
            : int(std::ceil(pitch * double(style.lines.size()) + style.size + 2 * turn_room));
    const double left = style.page_left ? style.page_left : style.size;
    const double top = style.page_baseline ? style.page_baseline : turn_room + style.size * 1.5;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, style.paper, style.paper, style.paper);
    cairo_paint(cr);
    // Moves the centre to the origin, turns, and moves back, so the lines below can use the same
    // coordinates as in an unturned picture.
    if (style.degrees != 0) {
        cairo_translate(cr, width / 2.0, height / 2.0);
        cairo_rotate(cr, style.degrees * 3.14159265358979323846 / 180.0);
        cairo_translate(cr, -width / 2.0, -height / 2.0);
    }
    cairo_set_source_rgb(cr, style.ink, style.ink, style.ink);
    select_face(cr, style);
    std::string truth;
    for (std::size_t i = 0; i < style.lines.size(); ++i) {
        const double baseline = top + pitch * double(i);
        if (style.columns > 0) {
            const auto words = words_of(style.lines[i]);
            for (std::size_t k = 0; k < words.size(); ++k) {
                cairo_move_to(cr, left + cell * double(k), baseline);
                cairo_show_text(cr, words[k].c_str());
            }
            cairo_set_line_width(cr, 1);
            // The half pixel puts a line of width 1 exactly on one pixel row instead of smearing
            // it over two. At size 15 the first rule lies at 30.5, between the baselines 22.5 and
            // 46.5.
            const double rule = std::floor(baseline + pitch - style.size * 1.1) + 0.5;
            cairo_move_to(cr, style.size / 2, rule);
            cairo_line_to(cr, width - style.size / 2, rule);
            cairo_stroke(cr);
        } else {
            cairo_move_to(cr, left, baseline);
            cairo_show_text(cr, style.lines[i].c_str());
        }
        // The truth is the source line itself, for tables too, with no line feed after the last
        // one.
        truth += (i > 0 ? "\n" : "") + style.lines[i];
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (style.noise > 0) {
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        // A fixed start value gives the same noise on every run, so a result can be compared
        // between runs.
        std::uint32_t state = 12345;
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
            for (int x = 0; x < width; ++x) {
                state = state * 1664525u + 1013904223u;
                // The top eight bits are folded into the range from -noise to +noise. With noise
                // 60, a value of 200 gives 200 % 121 - 60 = 19.
                const int shift = int(state >> 24) % (2 * style.noise + 1) - style.noise;
                const int level = std::clamp(int(row[x] & 0xFF) + shift, 0, 255);
                // Writes the new level to all three colour bytes, so the picture stays grey.
                row[x] = std::uint32_t(level) * 0x010101u;
            }
        }
        // Cairo has to be told that the pixels changed behind its back before png_of reads the
        // surface again.
        cairo_surface_mark_dirty(surface);
    }
    TextPicture picture{style.name, png_of(surface), truth};
    cairo_surface_destroy(surface);
    return picture;
}

}  // namespace

std::vector<TextPicture> text_pictures() {
    constexpr auto upright = CAIRO_FONT_SLANT_NORMAL, italic = CAIRO_FONT_SLANT_ITALIC;
    constexpr auto normal = CAIRO_FONT_WEIGHT_NORMAL, bold = CAIRO_FONT_WEIGHT_BOLD;
    // Values after the lines fill the defaulted fields in order: degrees, noise, ink, paper,
    // columns, then the page. In "bold 48" the run 0, 0, 0, 1, 0 just repeats defaults to reach
    // the 640 by 480 page with its text at (30, 100).
    const std::vector<Style> styles = {
        {"serif 16",
         "Liberation Serif",
         upright,
         normal,
         16,
         {"Invoice 2024-0317 total due: $1,284.50 by March 31.",
          "Please send the signed copy to the front office before noon.",
          "Questions about this bill go to the billing desk, room 214."}},
        {"sans 13",
         "DejaVu Sans",
         upright,
         normal,
         13,
         {"The meeting moves to Thursday at 3:30 in the large hall.",
          "Bring your notes from last week and a copy of the plan.",
          "Lunch is served after the second session ends."}},
        {"mono 14",
         "DejaVu Sans Mono",
         upright,
         normal,
         14,
         {"let total = price * count + 12;", "print(total, rate / 100)",
          "for item in list: keep(item)"}},
        // A heading at the top of a page: detected enlarged, its words in
        // pieces whose centres lie more than ten map pixels apart.
        {"bold 48",
         "DejaVu Sans",
         upright,
         bold,
         48,
         {"Sales grew 12% in Q3"},
         0,
         0,
         0,
         1,
         0,
         640,
         480,
         30,
         100},
        {"italic 20",
         "Liberation Serif",
         italic,
         normal,
         20,
         {"A quiet road runs along the river to the old mill.",
          "We walked there on a cold morning in early May."}},
        {"sans 24",
         "Liberation Sans",
         upright,
         normal,
         24,
         {"Open the window and let the fresh air in.", "Call me back at 555 0199 after six."}},
        {"serif 32",
         "DejaVu Serif",
         upright,
         normal,
         32,
         {"Chapter 7: The long winter", "Snow fell for nine days."}},
        {"mono bold 18",
         "Liberation Mono",
         upright,
         bold,
         18,
         {"ERROR 404: page not found", "retry in 30 seconds or go back"}},
        {"turned 4",
         "DejaVu Sans",
         upright,
         normal,
         18,
         {"This photo of a page is slightly turned.", "Each line still reads from left to right."},
         -4},
        {"noise",
         "Liberation Sans",
         upright,
         normal,
         17,
         {"A scanned letter often carries some noise.",
          "The words should still come through clean."},
         0,
         60},
        {"low contrast",
         "DejaVu Serif",
         upright,
         normal,
         18,
         {"Grey text on a pale grey page is hard to read.",
          "Faded receipts look just like this one."},
         0,
         0,
         0.52,
         0.78},
        {"inverse",
         "DejaVu Sans",
         upright,
         bold,
         20,
         {"White letters on a dark panel", "Press Start to begin the game"},
         0,
         0,
         0.95,
         0.12},
        {"table",
         "Liberation Sans",
         upright,
         normal,
         15,
         {"Item Qty Price Total", "Paper 12 4.50 54.00", "Pens 30 1.20 36.00",
          "Stamps 100 0.85 85.00"},
         0,
         0,
         0,
         1,
         4},
        {"sans 13 bold",
         "Liberation Sans",
         upright,
         bold,
         13,
         {"Store hours are 9 to 5 on weekdays and 10 to 2 on Saturday.",
          "Closed on public holidays, see the notice by the door."}},
    };
    std::vector<TextPicture> pictures;
    for (const auto& style : styles) pictures.push_back(render_style(style));
    return pictures;
}

std::string ocr_frame(const std::string& picture) {
    const auto n = static_cast<std::uint32_t>(picture.size());
    // The braces build a string of exactly four chars, zero bytes included: a length of 70000
    // (0x00011170) becomes 70 11 01 00. The length must fit in 32 bits, and an empty picture
    // yields the four bytes alone.
    std::string frame{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF),
                      char(n >> 24 & 0xFF)};
    return frame + picture;
}

// Sends the whole input first and only then starts reading. Passing `close_input` as false shows
// whether the worker answers a frame without waiting for the end of its input.
WorkerRun run_worker(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::string& input, bool close_input) {
    PipedChild child = spawn_piped(program, args);
    std::size_t written = 0;
    while (written < input.size()) {
        // A pipe may take only part of the data, so the loop goes on from what was accepted; an
        // interrupted write is retried from the same place.
        ssize_t put = ::write(child.in, input.data() + written, input.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;  // the worker stopped reading
        written += std::size_t(put);
    }
    // The -1 marks the descriptor as closed, so it is not closed a second time below, when its
    // number might already belong to something else.
    if (close_input) ::close(child.in), child.in = -1;
    WorkerRun run;
    bool out_open = true, err_open = true;
    char buffer[65536];
    while (out_open || err_open) {
        // poll skips negative descriptors and clears their revents, so a stream that has ended no
        // longer wakes the loop.
        pollfd fds[2] = {{out_open ? child.out : -1, POLLIN, 0},
                         {err_open ? child.err : -1, POLLIN, 0}};
        // A safety net against a hung test, not a measurement.
        if (::poll(fds, 2, 300'000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is reported even though only POLLIN was asked for. The read then returns
            // 0, which is how the end of a stream is noticed.
            if (!fds[i].revents) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else if (i == 0) {
                // Bytes from standard error are read but not kept; leaving them in the pipe could
                // fill it and block the worker.
                run.out.append(buffer, std::size_t(got));
            }
        }
    }
    // This must come before the wait: a worker still reading standard input ends only once it sees
    // the input close.
    if (child.in >= 0) ::close(child.in);
    ::close(child.out);
    ::close(child.err);
    run.exit_status = wait_exit_status(child.pid);
    return run;
}

}  // namespace testing_support
