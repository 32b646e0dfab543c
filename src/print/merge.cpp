// Joining pages with qpdf.
#include <cmath>
#include <exception>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/log.hpp"
#include "print/print.hpp"

namespace print {
namespace {

constexpr std::string_view kLog = "print";

// A PDF number cannot hold an infinity or NaN: such a size becomes 0 in the
// written box rather than a token no reader accepts.
double finite(double value) {
    return std::isfinite(value) ? value : 0.0;
}

}  // namespace

Answered<core::Bytes> merge(std::span<const Page> pages) {
    try {
        QPDF out;
        out.setSuppressWarnings(true);
        out.emptyPDF();
        QPDFPageDocumentHelper out_pages(out);
        // The sources stay open until the result is written: qpdf copies
        // foreign pages lazily.
        std::vector<std::unique_ptr<QPDF>> sources;
        sources.reserve(pages.size());
        for (const Page& page : pages) {
            auto source = std::make_unique<QPDF>();
            source->setSuppressWarnings(true);
            QPDFObjectHandle first;
            try {
                if (page.pdf.empty()) return std::unexpected(std::string(kBadPageText));
                source->processMemoryFile("page", reinterpret_cast<const char*>(page.pdf.data()),
                                          page.pdf.size());
                auto all = QPDFPageDocumentHelper(*source).getAllPages();
                if (all.empty()) return std::unexpected(std::string(kBadPageText));
                first = all.front().getObjectHandle();
            } catch (const std::exception& e) {
                core::log::debug(kLog, std::string("a page record is not a PDF: ") + e.what());
                return std::unexpected(std::string(kBadPageText));
            }
            QPDFPageObjectHelper helper(first);
            auto media = helper.getMediaBox().getArrayAsRectangle();
            const double x = std::min(media.llx, media.urx);
            const double y = std::min(media.lly, media.ury);
            const double top = y + std::fabs(media.ury - media.lly);
            const double width = finite(page.width);
            const double height = finite(page.height);
            QPDFObjectHandle::Rectangle box(x, top - height, x + width, top);
            first.replaceKey("/MediaBox", QPDFObjectHandle::newFromRectangle(box));
            first.replaceKey("/CropBox", QPDFObjectHandle::newFromRectangle(box));
            out_pages.addPage(QPDFPageObjectHelper(first), false);
            sources.push_back(std::move(source));
        }
        QPDFWriter writer(out);
        writer.setOutputMemory();
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        if (!buffer) return std::unexpected(std::string(kNoOutputText));
        return core::Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
    } catch (const std::exception& e) {
        core::log::warn(kLog, std::string("the merged PDF could not be written: ") + e.what());
        return std::unexpected(std::string(kNoOutputText));
    }
}

}  // namespace print
