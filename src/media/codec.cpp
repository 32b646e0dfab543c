#include "media/codec.hpp"

#include <optional>

namespace media {

namespace {

// The bytes of a GIF up to the end of its first image, followed by the
// trailer: the loader then has one frame to decode whatever the file holds
// after it. None when the blocks before that image are malformed.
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
    if (b.size() < 13) return std::nullopt;
    std::size_t at = 13 + table_size(b[10]);
    while (at < b.size()) {
        if (b[at] == 0x21) {  // an extension: label, then sub-blocks
            auto next = skip_blocks(at + 2);
            if (!next) return std::nullopt;
            at = *next;
        } else if (b[at] == 0x2C) {  // the image: descriptor, table, code size, data
            if (at + 10 > b.size()) return std::nullopt;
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

bool is_gif(std::span<const std::uint8_t> b) {
    return b.size() >= 4 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8';
}

// Told the announced size once the header is read, before any pixel: past
// the budget, a zero size makes the loader stop there (as
// gdk_pixbuf_get_file_info stops it) and the flag refuses the picture even
// were a loader to go on.
void on_size(GdkPixbufLoader* loader, int width, int height, gpointer over_budget) {
    if (width >= 0 && height >= 0 &&
        within_pixel_budget(std::uint64_t(width), std::uint64_t(height)))
        return;
    *static_cast<bool*>(over_budget) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

std::expected<Pixbuf, CodecError> decode(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::unexpected(CodecError::decode);
    std::optional<core::Bytes> first;
    if (is_gif(data)) {
        first = gif_first_image(data);
        if (!first) return std::unexpected(CodecError::decode);
        data = *first;
    }
    auto loader = core::glib::Ref<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    bool over_budget = false;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size), &over_budget);
    bool loaded =
        !over_budget && gdk_pixbuf_loader_write(loader.get(), data.data(), data.size(), nullptr);
    // Closing is needed in every case; it reports a picture that ended early.
    loaded = gdk_pixbuf_loader_close(loader.get(), nullptr) && loaded && !over_budget;
    GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf) return std::unexpected(CodecError::decode);
    return Pixbuf::share(pixbuf);
}

std::expected<core::Bytes, CodecError> reencode(std::span<const std::uint8_t> data, Encoding to) {
    auto pixbuf = decode(data);
    if (!pixbuf) return std::unexpected(pixbuf.error());
    gchar* buffer = nullptr;
    gsize size = 0;
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf->get(), &buffer, &size,
                                           to == Encoding::png ? "png" : "jpeg", nullptr, nullptr);
    core::glib::Freed<gchar> owned(buffer);
    if (!saved) return std::unexpected(CodecError::encode);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    return core::Bytes(bytes, bytes + size);
}

}  // namespace media
