// The primary image of a HEIF picture (HEIC and its kin) as libheif reads it
// from the file's boxes, and decoded. Every reader of HEIF pictures reads
// and decodes them here, and so checks both sizes: the one the boxes state,
// before any pixel is decoded, and the one the decoder made.
//
// The boxes need not tell the truth: the HEVC streams under them (each tile
// of a grid its own, with parameter sets in the item's configuration and in
// its data alike) say what the decoder allocates and decodes, and a file may
// state 64 × 64 over a stream of 10240 × 10240. Only the decoded image's size
// is sure, and it is known once that memory is spent: only processes under
// a data limit decode HEIF (the program's HEIF decoder, heif_decoder.hpp, and
// its recognition workers), never the program itself.
//
// libheif is opened on the first HEIF picture, not linked: it brings the
// HEVC encoder and decoder with it, which would cost every start of the
// window program some 20 ms to load. No GTK here.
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

    // The size the boxes state the image is displayed at (libheif turns it
    // as the file says); the decoder makes what the streams hold.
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

// The primary image decoded as libheif displays it (turned, mirrored and
// cropped as the file says), 8 bits a sample, interleaved RGB, or RGBA when
// it has alpha.
class HeifImage {
  public:
    // decode when HeifPrimary::read refuses `data`, libheif cannot decode it
    // or the image it made is past kPixelBudget; memory when libheif ran out
    // of memory on the way.
    static std::expected<HeifImage, CodecError> decode(std::span<const std::uint8_t> data);

    int width() const { return width_; }
    int height() const { return height_; }
    bool alpha() const { return alpha_; }
    int stride() const { return stride_; }
    // height() rows of stride() bytes, held as long as this object.
    const std::uint8_t* pixels() const { return pixels_; }

  private:
    struct Release {
        void operator()(heif_image* image) const;
    };
    std::unique_ptr<heif_image, Release> image_;
    const std::uint8_t* pixels_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;
    bool alpha_ = false;
};

}  // namespace media
