#include "support/ocr_worker.hpp"

#include <cairo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.hpp"

namespace testing_support {

std::string render_png(int width, int height, double font_size,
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
