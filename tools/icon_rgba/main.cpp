// Build-time helper: decodes a PNG and writes a C++ source that holds its
// pixels as 8-bit RGBA, row by row, so the program carries the picture
// already decoded.
//   sorrel-icon-rgba <in.png> <width> <height> <symbol> <out.cpp>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/gobject.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <in.png> <width> <height> <symbol> <out.cpp>\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    core::glib::Error error;
    auto owned = core::glib::Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(argv[1], error.out()));
    GdkPixbuf* picture = owned.get();
    if (!picture) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.message());
        return 1;
    }
    if (gdk_pixbuf_get_width(picture) != width || gdk_pixbuf_get_height(picture) != height ||
        gdk_pixbuf_get_n_channels(picture) != 4 || gdk_pixbuf_get_bits_per_sample(picture) != 8) {
        std::fprintf(stderr, "%s: not a %dx%d RGBA picture\n", argv[1], width, height);
        return 1;
    }
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    std::FILE* out = std::fopen(argv[5], "w");
    if (!out) {
        std::perror(argv[5]);
        return 1;
    }
    std::fprintf(out, "// Generated from %s; do not edit.\n#include <cstdint>\n", argv[1]);
    std::fprintf(out, "extern const std::uint8_t %s[%d];\nconst std::uint8_t %s[%d] = {\n", argv[4],
                 width * height * 4, argv[4], width * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width * 4; ++x) std::fprintf(out, "%u,", pixels[y * stride + x]);
        std::fputc('\n', out);
    }
    std::fputs("};\n", out);
    return std::fclose(out) == 0 ? 0 : 1;
}
