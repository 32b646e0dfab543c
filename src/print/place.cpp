// Turning the page WebKit printed into the capture of one rectangle.
#include <exception>
#include <charconv>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/log.hpp"
#include "print/print.hpp"

namespace print {

Answered<core::Bytes> place_printed(const std::filesystem::path& printed, const Rect& rect,
                                    double scale) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(printed.c_str());
        QPDFPageDocumentHelper pages(pdf);
        auto all = pages.getAllPages();
        if (all.empty() || !(scale > 0)) return std::unexpected(std::string(kCaptureText));
        // Only the first page was asked for; anything after it goes.
        for (std::size_t i = 1; i < all.size(); ++i) pages.removePage(all[i]);
        QPDFPageObjectHelper page = all.front();
        auto media = page.getMediaBox().getArrayAsRectangle();
        const double left = std::min(media.llx, media.urx);
        const double top = std::max(media.lly, media.ury);
        // The document point (cx, cy) was drawn at (left + s·cx, top − s·cy);
        // it belongs at (cx − x, height − (cy − y)) of a page in CSS pixels.
        const double k = 1.0 / scale;
        std::string matrix = "q";
        for (double value : {k, 0.0, 0.0, k, -left * k - rect.x, rect.height + rect.y - top * k}) {
            char number[64];
            auto end = std::to_chars(number, number + sizeof number, value,
                                     std::chars_format::fixed, 6);
            matrix += ' ';
            matrix.append(number, end.ptr);
        }
        matrix += " cm\n";
        page.addPageContents(QPDFObjectHandle::newStream(&pdf, matrix), true);
        page.addPageContents(QPDFObjectHandle::newStream(&pdf, "\nQ\n"), false);
        auto box = QPDFObjectHandle::newFromRectangle({0, 0, rect.width, rect.height});
        auto dict = page.getObjectHandle();
        dict.replaceKey("/MediaBox", box);
        dict.replaceKey("/CropBox", box);
        for (const char* key : {"/TrimBox", "/BleedBox", "/ArtBox"}) dict.removeKey(key);
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        if (!buffer) return std::unexpected(std::string(kCaptureText));
        return core::Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
    } catch (const std::exception& e) {
        core::log::warn("print", std::string("the printed page could not be placed: ") + e.what());
        return std::unexpected(std::string(kCaptureText));
    }
}

}  // namespace print
