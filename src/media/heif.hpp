// The primary image of a HEIF picture (HEIC and its kin) as libheif reads it
// from the file's boxes, before any pixel is decoded. Every reader of HEIF
// pictures checks the size here: heif-gdk-pixbuf decodes the whole picture
// before it announces the size, so its loader's own signal comes too late.
//
// libheif is opened on the first HEIF picture, not linked: it brings the
// HEVC encoder and decoder with it, which would cost every start of the
// window program some 20 ms to load. A process that links it (the
// recognition engine) gets the same copy. No GTK here.
//
// Threads: any.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "media/codec.hpp"

namespace media {

class HeifPrimary {
  public:
    // The primary image of `data`, whose displayed size is within
    // kPixelBudget; decode when libheif cannot be loaded or cannot read the
    // file, it names no primary image, or that image is past the budget.
    // libheif reads `data` in place: it must outlive the result.
    static std::expected<HeifPrimary, CodecError> read(std::span<const std::uint8_t> data);

    // The size the image is displayed at (libheif turns it as the file
    // says), the size heif_decode_image makes.
    int width() const { return width_; }
    int height() const { return height_; }
    heif_image_handle* handle() const { return handle_.get(); }

  private:
    struct Release {
        void operator()(heif_context* context) const;
        void operator()(heif_image_handle* handle) const;
    };
    // The context before the handle: the handle is released first.
    std::unique_ptr<heif_context, Release> context_;
    std::unique_ptr<heif_image_handle, Release> handle_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace media
