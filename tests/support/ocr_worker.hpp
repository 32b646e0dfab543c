// Pictures with text rendered by cairo, and one exchange with a recognition
// worker process over its real pipes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A white picture of `width` × `height` on which `draw` paints with cairo
// (black, the sans-serif face, `font_size`), as PNG bytes. `draw` gets the
// cairo context.
std::string render_png(int width, int height, double font_size,
                       const std::function<void(void* cairo)>& draw);
// Draws `text` with its baseline starting at (x, y).
void draw_text(void* cairo, double x, double y, const std::string& text);
// Moves the origin to (x, y) and turns what follows by `degrees`
// (negative: counter-clockwise on screen).
void rotate(void* cairo, double x, double y, double degrees);

// A picture as grey levels (0 black … 255 white), row after row.
struct GreyPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> levels;
};
// What render_png draws, as grey levels.
GreyPicture render_grey(int width, int height, double font_size,
                        const std::function<void(void* cairo)>& draw);

// `picture` as a one-frame GIF with a grey palette. With `clear_white`, the
// pixels become black or transparent, and the transparent index's palette
// colour is black too: only drawing transparency on white shows the text.
std::string gif_of(const GreyPicture& picture, bool clear_white);
// `picture` as HEIC (libheif's HEVC encoder), its pixels stored turned a
// quarter counter-clockwise with the orientation that turns them back for
// display. With `clear_white`, black pixels whose transparency follows the
// grey level.
std::string heic_of(const GreyPicture& picture, bool clear_white);

// A printed A4 page at 150 dpi (1240 × 1754): 40 lines of English text.
std::string a4_page_png();

// A picture of English text in one of the styles a user meets (a face and
// size, a slight turn, noise, low contrast, light on dark, a table), with
// the text it shows: lines separated by line feeds, words by one space.
struct TextPicture {
    std::string name;
    std::string png;
    std::string truth;
};
// The whole set, faces from the Debian font packages scripts/setup installs.
std::vector<TextPicture> text_pictures();

// The request frame: the picture's length (32-bit little-endian), then it.
std::string ocr_frame(const std::string& picture);

struct WorkerRun {
    int exit_status = -1;  // exit code, or 128 + signal
    std::string out;
};

// Starts `program` with `args`, writes `input` to its standard input, then
// closes standard input at once when `close_input` is set, else only after
// standard output has ended; reads standard output to its end (standard
// error is drained and dropped) and waits for the process.
WorkerRun run_worker(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::string& input, bool close_input = false);

}  // namespace testing_support
