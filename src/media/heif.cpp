/*
 * Reads and decodes HEIF pictures through a table of libheif functions filled at first use.
 * Decoding starts from the primary image's handle, so a picture passes the size check on its
 * stated size before its pixels are made, and the result is checked again. The release operators
 * go through the same table, which therefore stays in place for the life of the process.
 */
#include "media/heif.hpp"

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace media {
namespace {

// The calls made of libheif, taken from the library once opened.
struct Heif {
    // decltype takes only the signature from libheif's header; naming the function there makes no
    // reference the linker must resolve.
    decltype(&heif_context_alloc) context_alloc;
    decltype(&heif_context_free) context_free;
    decltype(&heif_context_read_from_memory_without_copy) read_from_memory;
    decltype(&heif_context_get_primary_image_handle) primary_image_handle;
    decltype(&heif_image_handle_get_width) width;
    decltype(&heif_image_handle_get_height) height;
    decltype(&heif_image_handle_release) handle_release;
    decltype(&heif_image_handle_has_alpha_channel) has_alpha;
    decltype(&heif_decode_image) decode_image;
    decltype(&heif_image_get_width) image_width;
    decltype(&heif_image_get_height) image_height;
    decltype(&heif_image_get_plane_readonly) plane;
    decltype(&heif_image_release) image_release;
};

// Opened once, on whichever thread reads a HEIF picture first; never
// closed, as contexts may outlive any one reader. Null when it does not
// load or lacks a call.
const Heif* loaded() {
    // Initialised once even when several threads arrive together, the others waiting for the
    // first. A failed load is kept too: later calls get null without trying again.
    static const std::optional<Heif> heif = []() -> std::optional<Heif> {
        // RTLD_NOW makes a library with unresolved functions fail here, not in the middle of a
        // decode.
        void* library = ::dlopen(SORREL_HEIF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::nullopt;
        Heif h{};
        bool complete = true;
        // The cast checks nothing, so each name must be that of the function whose type the field
        // has. A missing symbol only clears the flag, and the whole table is then dropped below.
        const auto take = [&](auto& function, const char* name) {
            void* symbol = ::dlsym(library, name);
            if (!symbol) complete = false;
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
        };
        take(h.context_alloc, "heif_context_alloc");
        take(h.context_free, "heif_context_free");
        take(h.read_from_memory, "heif_context_read_from_memory_without_copy");
        take(h.primary_image_handle, "heif_context_get_primary_image_handle");
        take(h.width, "heif_image_handle_get_width");
        take(h.height, "heif_image_handle_get_height");
        take(h.handle_release, "heif_image_handle_release");
        take(h.has_alpha, "heif_image_handle_has_alpha_channel");
        take(h.decode_image, "heif_decode_image");
        take(h.image_width, "heif_image_get_width");
        take(h.image_height, "heif_image_get_height");
        take(h.plane, "heif_image_get_plane_readonly");
        take(h.image_release, "heif_image_release");
        if (!complete) return std::nullopt;
        return h;
    }();
    return heif ? &*heif : nullptr;
}

}  // namespace

// Only ever called on what loaded() made.
void HeifPrimary::Release::operator()(heif_context* context) const {
    loaded()->context_free(context);
}
void HeifPrimary::Release::operator()(heif_image_handle* handle) const {
    loaded()->handle_release(handle);
}
void HeifImage::Release::operator()(heif_image* image) const {
    loaded()->image_release(image);
}

std::expected<HeifPrimary, CodecError> HeifPrimary::read(std::span<const std::uint8_t> data) {
    const Heif* heif = loaded();
    if (!heif) return std::unexpected(CodecError::decode);
    HeifPrimary primary;
    // Owned from here on, so that each early return below frees the context.
    primary.context_.reset(heif->context_alloc());
    if (!primary.context_) return std::unexpected(CodecError::decode);
    if (heif->read_from_memory(primary.context_.get(), data.data(), data.size(), nullptr).code !=
        heif_error_Ok)
        return std::unexpected(CodecError::decode);
    heif_image_handle* handle = nullptr;
    if (heif->primary_image_handle(primary.context_.get(), &handle).code != heif_error_Ok)
        return std::unexpected(CodecError::decode);
    primary.handle_.reset(handle);
    primary.width_ = heif->width(handle);
    primary.height_ = heif->height(handle);
    // A negative size wraps to one past any budget.
    if (!within_pixel_budget(std::uint64_t(primary.width_), std::uint64_t(primary.height_)))
        return std::unexpected(CodecError::decode);
    return primary;
}

std::expected<HeifImage, CodecError> HeifImage::decode(std::span<const std::uint8_t> data) {
    // Kept in a local until the end, because the decode call works on its handle and that handle
    // on its context.
    auto primary = HeifPrimary::read(data);
    if (!primary) return std::unexpected(primary.error());
    const Heif* heif = loaded();
    HeifImage decoded;
    // Chooses the layout asked for below: four bytes a pixel with alpha, three without.
    decoded.alpha_ = heif->has_alpha(primary->handle());
    heif_image* image = nullptr;
    // libheif's default decoding turns, mirrors and crops as the file says.
    const heif_error error = heif->decode_image(
        primary->handle(), &image, heif_colorspace_RGB,
        decoded.alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    // Taken over before the error is looked at, so that an image handed back along with an error
    // is released as well.
    decoded.image_.reset(image);
    if (error.code == heif_error_Memory_allocation_error)
        return std::unexpected(CodecError::memory);
    if (error.code != heif_error_Ok || !image) return std::unexpected(CodecError::decode);
    // Measured on the image made, not on the handle: 10000 × 10000 is exactly the budget and
    // passes, while 10240 × 10240, at 104,857,600 pixels, is refused.
    decoded.width_ = heif->image_width(image, heif_channel_interleaved);
    decoded.height_ = heif->image_height(image, heif_channel_interleaved);
    // Points into memory that image_ owns, so it stays valid when this object is moved. The stride
    // may exceed the width times the bytes a pixel, so rows must be stepped by it.
    decoded.pixels_ = heif->plane(image, heif_channel_interleaved, &decoded.stride_);
    // The size the streams held, whatever the boxes stated.
    if (!decoded.pixels_ ||
        !within_pixel_budget(std::uint64_t(decoded.width_), std::uint64_t(decoded.height_)))
        return std::unexpected(CodecError::decode);
    return decoded;
}

}  // namespace media
