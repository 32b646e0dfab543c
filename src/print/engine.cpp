// The engine's C table over the in-process functions (see engine.hpp).
#include "print/engine.hpp"

#include <poppler.h>

#include <exception>
#include <vector>

#include "core/gobject.hpp"
#include "core/log.hpp"

namespace print {
namespace {

// Turns C++ results and GObject references into the ints, raw pointers and callbacks of one
// constant C table, which the exported entry returns. Joining and placing answer through the
// caller's output callback before they return. The document calls work on the pointer that opening
// gave, which stays valid until the caller releases it. The log function is the one piece of
// state, set by the entry and read for each line logged.
constexpr std::string_view kLog = "print";

// Only the sentence crosses the table: the host makes its own error of it.
int answer(const core::Result<core::Bytes>& result, SorrelPdfOutput output, void* out) {
    if (result) {
        output(out, reinterpret_cast<const char*>(result->data()), result->size());
        return 1;
    }
    const std::string& message = result.error().message;
    output(out, message.data(), message.size());
    return 0;
}

int merge_pages(const SorrelPdfPage* pages, std::size_t count, SorrelPdfOutput output, void* out) {
    try {
        std::vector<Page> list;
        list.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            list.push_back({pages[i].width, pages[i].height, {pages[i].pdf, pages[i].size}});
        return answer(merge(list), output, out);
    } catch (const std::exception&) {
        // A C++ exception must not unwind through the C table, so it becomes an ordinary 0 answer
        // with the general sentence.
        return answer(core::fail(std::string(kNoOutputText)), output, out);
    }
}

int place(const char* printed, double x, double y, double width, double height, double scale,
          SorrelPdfOutput output, void* out) {
    try {
        return answer(place_printed(printed, Rect{x, y, width, height}, scale), output, out);
    } catch (const std::exception&) {
        return answer(core::fail(std::string(kCaptureText)), output, out);
    }
}

void* open(void* bytes) {
    core::glib::Error error;
    // No Ref holds the document here: its reference passes to the caller as the returned pointer.
    PopplerDocument* document =
        poppler_document_new_from_bytes(static_cast<GBytes*>(bytes), nullptr, error.out());
    if (!document)
        core::log::warn(
            kLog, std::string("the merged PDF does not open: ") + (error ? error.message() : "?"));
    return document;
}

int page_count(void* document) {
    return poppler_document_get_n_pages(static_cast<PopplerDocument*>(document));
}

int page_size(void* document, int index, double* width, double* height) {
    // Poppler returns a new reference, which adopt takes over, so the page is released on every
    // return path.
    auto page = core::glib::Ref<PopplerPage>::adopt(
        poppler_document_get_page(static_cast<PopplerDocument*>(document), index));
    // With three pages, index 3 gives null: the answer is 0 and width and height stay unwritten.
    if (!page) return 0;
    poppler_page_get_size(page.get(), width, height);
    return 1;
}

void render(void* document, int index, void* cairo) {
    auto page = core::glib::Ref<PopplerPage>::adopt(
        poppler_document_get_page(static_cast<PopplerDocument*>(document), index));
    if (!page) return;
    poppler_page_render_for_printing(page.get(), static_cast<cairo_t*>(cairo));
}

// Initialisers are matched by position, so their order must follow the members of SorrelPdfEngine.
constexpr SorrelPdfEngine kTable{merge_pages, place, open, page_count, page_size, render};

// Hands the library's lines to the program's log.
SorrelPdfLog host_log = nullptr;

}  // namespace
}  // namespace print

extern "C" __attribute__((visibility("default"))) const SorrelPdfEngine* sorrel_pdf_engine(
    SorrelPdfLog log) {
    // A lookup by name carries no type, so a signature that drifts from SorrelPdfEntry has to stop
    // the build here.
    static_assert(std::is_same_v<decltype(&sorrel_pdf_engine), SorrelPdfEntry>);
    if (log) {
        // Stored before the sink is installed, because the sink calls it without a null check.
        print::host_log = log;
        core::log::set_sink(
            [](core::log::Level level, std::string_view target, std::string_view message) {
                print::host_log(static_cast<int>(level), target.data(), target.size(),
                                message.data(), message.size());
            });
    }
    return &print::kTable;
}
