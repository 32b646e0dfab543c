// The primary image of a HEIF picture (HEIC and its kin) as libheif reads it
// from the file's boxes, before any pixel is decoded. Every reader of HEIF
// pictures checks the size here: heif-gdk-pixbuf decodes the whole picture
// before it announces the size, so its loader's own signal comes too late.
// No GTK here.
//
// Threads: any.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/gobject.hpp"
#include "media/codec.hpp"

namespace media {

class HeifPrimary {
  public:
    // The primary image of `data`, whose displayed size is within
    // kPixelBudget; decode when libheif cannot read the file, it names no
    // primary image, or that image is past the budget. libheif reads `data`
    // in place: it must outlive the result.
    static std::expected<HeifPrimary, CodecError> read(std::span<const std::uint8_t> data);

    // The size the image is displayed at (libheif turns it as the file
    // says), the size heif_decode_image makes.
    int width() const { return heif_image_handle_get_width(handle_.get()); }
    int height() const { return heif_image_handle_get_height(handle_.get()); }
    heif_image_handle* handle() const { return handle_.get(); }

  private:
    // The context before the handle: the handle is released first.
    std::unique_ptr<heif_context, core::glib::FreeWith<heif_context_free>> context_;
    std::unique_ptr<heif_image_handle, core::glib::FreeWith<heif_image_handle_release>> handle_;
};

}  // namespace media
