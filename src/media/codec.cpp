#include "media/codec.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace media {

std::expected<core::Bytes, CodecError> reencode(std::span<const std::uint8_t> data, Encoding to) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool loaded = gdk_pixbuf_loader_write(loader, data.data(), data.size(), nullptr);
    // Closing is needed in every case; it reports a picture that ended early.
    loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
    GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pixbuf) {
        g_object_unref(loader);
        return std::unexpected(CodecError::decode);
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size,
                                           to == Encoding::png ? "png" : "jpeg", nullptr, nullptr);
    g_object_unref(loader);  // owns the pixbuf
    if (!saved) return std::unexpected(CodecError::encode);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    core::Bytes out(bytes, bytes + size);
    g_free(buffer);
    return out;
}

}  // namespace media
