// Printing and PDF for the page, which lays a document out into pages by
// itself: it captures each page of the web view as a PDF (capture_pdf_page),
// then sends the pages with their exact sizes in one print frame to be
// joined into one PDF (merge_pdf) or printed (print_pdf). print_to_pdf is
// refused on purpose: the page saves PDFs through merge_pdf.
//
// The print frame (all numbers little-endian, no count, no padding):
//   u32 title length T, T bytes of UTF-8 title, then page records to the
//   end: f64 width, f64 height (points), u32 PDF length P, P bytes of PDF.
//
// Threads: parsing and merging block the caller (a blocking-pool task);
// what needs the window goes through a Desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "ipc/request.hpp"

namespace ipc {
class Registry;
}

namespace print {

inline constexpr std::string_view kJsonBodyText = "PDF 쪽은 원시 요청으로만 받는다";
inline constexpr std::string_view kTruncatedText = "PDF 요청이 잘렸습니다";
inline constexpr std::string_view kTitleText = "인쇄 제목을 읽을 수 없습니다";
inline constexpr std::string_view kNoPagesText = "PDF로 만들 쪽이 없습니다";
inline constexpr std::string_view kBadPageText = "PDF 쪽을 읽지 못했습니다";
inline constexpr std::string_view kNoOutputText = "PDF를 만들지 못했습니다";
inline constexpr std::string_view kPrepareText = "인쇄를 준비하지 못했습니다";
inline constexpr std::string_view kNoPanelText = "인쇄 창을 열지 못했습니다";
inline constexpr std::string_view kCaptureText = "쪽을 PDF로 그리지 못했습니다";
inline constexpr std::string_view kRefusedText = "이 기기에서는 인쇄와 PDF 저장을 쓸 수 없습니다";

// One page record: its size and a view of its PDF inside the frame.
struct Page {
    double width = 0;
    double height = 0;
    std::span<const std::uint8_t> pdf;
};

struct Frame {
    std::string_view title;  // a view into the frame
    std::vector<Page> pages;
};

// The bytes of a raw body; a JSON body is refused.
core::Result<core::Bytes> raw_body(const ipc::Raw& raw);

// Reads a frame without copying the PDFs; sizes are taken as they are.
core::Result<Frame> parse(std::span<const std::uint8_t> frame);

// One PDF holding the first page of each record in order, each page's media
// and crop box set to (x, y + h − height, width, height) from its media box
// (x, y, w, h): the top-left corner stays, the record's size crops or
// extends it at the right and the bottom. The size is held to the largest
// page (numbers.hpp); a record whose first page is no page dictionary, or
// whose box could not be written back, is refused.
core::Result<core::Bytes> merge(std::span<const Page> pages);

// A rectangle of the web view's document, in CSS pixels.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// The rectangle a capture draws: origin rounded down, size rounded up.
Rect capture_rect(const Rect& asked);

// The first page of `printed`, a PDF WebKit printed with one CSS pixel
// drawn as `scale` points from the paper's top-left corner, made into the
// capture of `rect` (already rounded): one page of its size in points, one
// point per CSS pixel, the rectangle's top-left at the page's top-left.
// A side beyond the largest page (numbers.hpp), or a placement too far out
// to be written, answers the capture's failure.
core::Result<core::Bytes> place_printed(const std::filesystem::path& printed, const Rect& rect,
                                        double scale);

// What needs the window: the print panel and drawing the web view.
class Desktop {
  public:
    virtual ~Desktop() = default;
    // The shell's own text when there is no window to work with.
    virtual std::optional<std::string> unavailable() const = 0;
    // Shows the print panel for `pdf` with `title` as the job name and
    // answers once the panel has closed and the job was handed over, or the
    // user cancelled (both succeed).
    virtual core::Status print(core::Bytes pdf, std::string title, std::stop_token stop) = 0;
    // The PDF of `rect` (already rounded) of the web view, one page of its
    // size in points.
    virtual core::Result<core::Bytes> capture(const Rect& rect, std::stop_token stop) = 0;
};

// No window (the headless driver): everything answers the shell's text.
class NoDesktop final : public Desktop {
  public:
    std::optional<std::string> unavailable() const override;
    core::Status print(core::Bytes, std::string, std::stop_token) override;
    core::Result<core::Bytes> capture(const Rect&, std::stop_token) override;
};

struct Services {
    core::TaskPool& blocking;
    Desktop& desktop;
};

// `merge_pdf`, `print_pdf`, `capture_pdf_page` {x, y, width, height} and
// `print_to_pdf`.
void register_commands(ipc::Registry& registry, Services services);

}  // namespace print
