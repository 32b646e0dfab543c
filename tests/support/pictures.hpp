// Small pictures made on the spot with gdk-pixbuf, for tests that need real
// picture files in a given format. Header-only; the test links gdk-pixbuf.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>
#include <string>

#include "core/gobject.hpp"

namespace testing_support {

// A `width` x `height` picture of one colour, encoded as `format` ("png",
// "jpeg", "tiff", "bmp").
inline std::string make_picture(const char* format, int width = 8, int height = 6,
                                guint32 rgba = 0x3366ccff) {
    auto pixbuf = core::glib::Ref<GdkPixbuf>::adopt(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
    gdk_pixbuf_fill(pixbuf.get(), rgba);
    gchar* buffer = nullptr;
    gsize size = 0;
    bool ok = gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, format, nullptr, nullptr);
    core::glib::Freed<gchar> owned_buffer(buffer);
    if (!ok) throw std::runtime_error(std::string("cannot encode ") + format);
    return std::string(buffer, size);
}

// The size of a picture in any format gdk-pixbuf reads; {0, 0} when it
// reads none.
inline std::pair<int, int> picture_size(const std::string& bytes) {
    auto owned_loader = core::glib::Ref<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    GdkPixbufLoader* loader = owned_loader.get();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                      bytes.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::pair<int, int> size{0, 0};
    if (pixbuf) size = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
    return size;
}

}  // namespace testing_support
