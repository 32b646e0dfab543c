#include "ocr/worker/decode.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <vector>

#include "media/heif.hpp"
#include "ocr/worker/texts.hpp"

namespace ocr::worker::decode {

namespace {

std::unexpected<core::Error> refused() {
    return core::fail(core::Error::Kind::invalid, std::string(kDecodeText));
}

// Memory ran out on the way (the worker's ceiling): the picture is not at
// fault, so the answer is the generic one that asks for a smaller picture.
std::unexpected<core::Error> out_of_memory() {
    return core::fail(core::Error::Kind::other, std::string(kGenericText));
}

bool within_budget(std::uint64_t width, std::uint64_t height) {
    return media::within_pixel_budget(width, height);
}

// The size a picture of `width` × `height` is brought to: its longer side
// at most kMaxSide, the proportions kept.
cv::Size reduced_size(int width, int height) {
    const int longer = std::max(width, height);
    if (longer <= kMaxSide) return {width, height};
    const double scale = double(kMaxSide) / longer;
    return {std::clamp(int(std::lround(width * scale)), 1, kMaxSide),
            std::clamp(int(std::lround(height * scale)), 1, kMaxSide)};
}

// Area-weighted reduction (each output pixel the mean of the source area it
// covers, partial pixels by their share, as OpenCV's INTER_AREA) of rows
// handed over one at a time from the top: only two output rows of sums are
// held, never the source picture.
class RowReducer {
  public:
    RowReducer(int source_width, int source_height, cv::Size out)
        : columns_(cells(source_width, out.width)),
          rows_(cells(source_height, out.height)),
          out_(out, CV_8UC3),
          line_(std::size_t(out.width) * 3),
          sums_{std::vector<float>(line_.size()), std::vector<float>(line_.size())} {}

    // The next source row, three blue-green-red bytes a pixel.
    void add(const std::uint8_t* row) {
        std::fill(line_.begin(), line_.end(), 0.0f);
        for (std::size_t x = 0; x < columns_.size(); ++x) {
            const Cell& cell = columns_[x];
            float* into = &line_[std::size_t(cell.index) * 3];
            for (int c = 0; c < 3; ++c) into[c] += cell.weight * row[3 * x + c];
            if (cell.spill > 0)
                for (int c = 0; c < 3; ++c) into[3 + c] += cell.spill * row[3 * x + c];
        }
        const Cell& cell = rows_[std::size_t(next_++)];
        while (cell.index > written_) emit();
        for (std::size_t i = 0; i < line_.size(); ++i) {
            sums_[0][i] += cell.weight * line_[i];
            if (cell.spill > 0) sums_[1][i] += cell.spill * line_[i];
        }
    }

    // The reduced picture, once every source row was added.
    cv::Mat finish() {
        while (written_ < out_.rows) emit();
        return out_;
    }

  private:
    // Where source pixel i goes: output cell `index` takes `weight` of it,
    // the next cell `spill` (a pixel straddling their border).
    struct Cell {
        int index;
        float weight, spill;
    };
    static std::vector<Cell> cells(int source, int out) {
        std::vector<Cell> map(static_cast<std::size_t>(source));
        // In units of 1/out source pixels, pixel i spans [i·out, (i+1)·out)
        // and cell d spans [d·source, (d+1)·source): exact in integers.
        for (std::int64_t i = 0; i < source; ++i) {
            const std::int64_t d = i * out / source;
            const std::int64_t inside = std::min((i + 1) * out, (d + 1) * source) - i * out;
            const float spill = d + 1 < out ? float(out - inside) / float(source) : 0.0f;
            map[std::size_t(i)] = {int(d), float(inside) / float(source), spill};
        }
        return map;
    }
    void emit() {
        auto* row = out_.ptr<std::uint8_t>(written_++);
        for (std::size_t i = 0; i < line_.size(); ++i)
            row[i] = cv::saturate_cast<std::uint8_t>(sums_[0][i]);
        std::swap(sums_[0], sums_[1]);
        std::fill(sums_[1].begin(), sums_[1].end(), 0.0f);
    }

    std::vector<Cell> columns_, rows_;
    cv::Mat out_;
    std::vector<float> line_;
    std::vector<float> sums_[2];
    int next_ = 0;     // the next source row
    int written_ = 0;  // output rows complete
};

// Any depth and channel count to 8-bit blue-green-red, transparent parts
// drawn on white.
core::Result<cv::Mat> to_bgr8(cv::Mat mat) {
    if (mat.empty()) return refused();
    if (mat.depth() == CV_16U) {
        mat.convertTo(mat, CV_8U, 1.0 / 257.0);
    } else if (mat.depth() == CV_32F || mat.depth() == CV_64F) {
        mat.convertTo(mat, CV_8U, 255.0);
    } else if (mat.depth() != CV_8U) {
        mat.convertTo(mat, CV_8U);
    }
    cv::Mat out;
    switch (mat.channels()) {
        case 1:
            cv::cvtColor(mat, out, cv::COLOR_GRAY2BGR);
            break;
        case 3:
            out = mat;
            break;
        case 4: {
            out.create(mat.rows, mat.cols, CV_8UC3);
            for (int y = 0; y < mat.rows; ++y) {
                const auto* src = mat.ptr<cv::Vec4b>(y);
                auto* dst = out.ptr<cv::Vec3b>(y);
                for (int x = 0; x < mat.cols; ++x) {
                    const int a = src[x][3];
                    for (int c = 0; c < 3; ++c)
                        dst[x][c] = static_cast<std::uint8_t>(
                            (src[x][c] * a + 255 * (255 - a) + 127) / 255);
                }
            }
            break;
        }
        default:
            return refused();
    }
    return out;
}

struct PngInput {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

void png_take(png_structp png, png_bytep into, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (length > input->bytes.size() - input->at) png_error(png, "cut short");
    std::memcpy(into, input->bytes.data() + input->at, length);
    input->at += length;
}
[[noreturn]] void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

// What lives across the reader's jump back on an error: owned by the caller,
// so nothing with a destructor is left behind by a longjmp.
struct PngRows {
    std::vector<std::uint8_t> row, bgr;
    std::optional<RowReducer> reducer;
    bool interlaced = false;
};

// Reads the rows one by one into the reducer, each made 8-bit RGB with its
// transparency drawn on white on the way. False on a damaged file, and on
// one wider or taller than libpng's default limit of a million pixels, so
// that one row stays small; an interlaced one is left to the caller (its
// rows come in seven passes).
bool read_png_rows(png_structp png, png_infop info, PngRows* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!within_budget(width, height)) return false;
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
        rows->interlaced = true;
        return true;
    }
    png_set_expand(png);  // palette and low grey depths to 8 bits, tRNS to alpha
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    if (png_get_bit_depth(png, info) != 8 || (channels != 3 && channels != 4)) return false;
    rows->row.resize(png_get_rowbytes(png, info));
    rows->bgr.resize(std::size_t(width) * 3);
    rows->reducer.emplace(int(width), int(height), reduced_size(int(width), int(height)));
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, rows->row.data(), nullptr);
        const std::uint8_t* in = rows->row.data();
        std::uint8_t* out = rows->bgr.data();
        for (png_uint_32 x = 0; x < width; ++x, in += channels, out += 3) {
            const int a = channels == 4 ? in[3] : 255;
            for (int c = 0; c < 3; ++c)
                out[2 - c] = static_cast<std::uint8_t>((in[c] * a + 255 * (255 - a) + 127) / 255);
        }
        rows->reducer->add(rows->bgr.data());
    }
    return true;
}

core::Result<cv::Mat> with_opencv(std::span<const std::uint8_t> bytes, int flags);

// PNG through libpng, reduced while its rows are read: a large picture never
// exists at full size, whatever its depth.
core::Result<cv::Mat> with_png(std::span<const std::uint8_t> bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return refused();
    png_infop info = png_create_info_struct(png);
    PngInput input{bytes, 0};
    PngRows rows;
    bool read = false;
    if (info) {
        png_set_read_fn(png, &input, png_take);
        read = read_png_rows(png, info, &rows);
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!read) return refused();
    // Interlaced pictures are rare and within the budget: decoded whole.
    if (rows.interlaced) return with_opencv(bytes, cv::IMREAD_UNCHANGED);
    return rows.reducer->finish();
}

// Decoded through OpenCV with `flags`.
core::Result<cv::Mat> with_opencv(std::span<const std::uint8_t> bytes, int flags) {
    try {
        cv::Mat wrapped(1, static_cast<int>(bytes.size()), CV_8U,
                        const_cast<std::uint8_t*>(bytes.data()));
        return to_bgr8(cv::imdecode(wrapped, flags));
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) return out_of_memory();
        return refused();
    }
}

// Every type but PNG and HEIF, through the program's one decoder for it
// (media::decode, which checks the size its decoder reads before any pixel):
// a JPEG at the smallest of libjpeg's fractions that still holds kMaxSide,
// then turned as the file says, drawn on white and reduced.
core::Result<cv::Mat> with_media(std::span<const std::uint8_t> bytes) {
    auto decoded = media::decode(bytes, {.longer_side_at_least = kMaxSide});
    if (!decoded) return decoded.error() == media::CodecError::memory ? out_of_memory() : refused();
    auto pixbuf = media::Pixbuf::adopt(gdk_pixbuf_apply_embedded_orientation(decoded->get()));
    if (!pixbuf) return out_of_memory();
    decoded->reset();
    const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    std::uint8_t* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
    if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || (channels != 3 && channels != 4))
        return refused();
    // Drawn on white in place, before any reduction mixes in the colour of
    // clear pixels: the full-size picture is held once, never copied.
    if (channels == 4)
        for (int y = 0; y < height; ++y) {
            std::uint8_t* p = pixels + std::size_t(y) * stride;
            for (int x = 0; x < width; ++x, p += 4) {
                const int a = p[3];
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<std::uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
                p[3] = 255;
            }
        }
    try {
        cv::Mat rgb(height, width, channels == 4 ? CV_8UC4 : CV_8UC3, pixels, stride);
        const cv::Size size = reduced_size(width, height);
        cv::Mat reduced = rgb;
        if (size != rgb.size()) cv::resize(rgb, reduced, size, 0, 0, cv::INTER_AREA);
        cv::Mat bgr;
        cv::cvtColor(reduced, bgr, channels == 4 ? cv::COLOR_RGBA2BGR : cv::COLOR_RGB2BGR);
        return bgr;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) return out_of_memory();
        return refused();
    }
}

// HEIC and its kin, through the program's one HEIF decoder: turned and
// mirrored as the file says, refused past the budget by the size the boxes
// state and by the size the decoder made.
core::Result<cv::Mat> with_heif(std::span<const std::uint8_t> bytes) {
    auto decoded = media::HeifImage::decode(bytes);
    if (!decoded) return decoded.error() == media::CodecError::memory ? out_of_memory() : refused();
    const bool alpha = decoded->alpha();
    cv::Mat rgb(decoded->height(), decoded->width(), alpha ? CV_8UC4 : CV_8UC3,
                const_cast<std::uint8_t*>(decoded->pixels()),
                static_cast<std::size_t>(decoded->stride()));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, alpha ? cv::COLOR_RGBA2BGRA : cv::COLOR_RGB2BGR);
    return to_bgr8(bgr);
}

}  // namespace

core::Result<cv::Mat> image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return refused();
    const auto format = media::format_of(bytes);
    if (!format) return refused();
    auto decoded = *format == media::Format::png    ? with_png(bytes)
                   : *format == media::Format::heif ? with_heif(bytes)
                                                    : with_media(bytes);
    if (!decoded) return decoded;
    cv::Mat& picture = *decoded;
    if (picture.cols < 1 || picture.rows < 1) return refused();
    if (std::max(picture.cols, picture.rows) > kMaxSide) {
        const cv::Size size = reduced_size(picture.cols, picture.rows);
        cv::Mat reduced;
        cv::resize(picture, reduced, size, 0, 0, cv::INTER_AREA);
        picture = reduced;
    }
    if (!picture.isContinuous()) picture = picture.clone();
    return decoded;
}

}  // namespace ocr::worker::decode
