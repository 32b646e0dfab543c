// Turning the page WebKit printed into the capture of one rectangle.
//
// The printed file embeds every font it draws with whole, megabytes for a
// few hundred bytes of changes, so it is kept as it is and the changed
// objects are appended to it as an update (the way PDF editors save in
// place): the page's new boxes and contents and two small content streams.
// A file that had to be repaired to be read has no trustworthy offsets to
// build on; it is written anew instead.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string_view>

#include "core/log.hpp"
#include "file_io/read_file.hpp"
#include "print/numbers.hpp"
#include "print/print.hpp"
#include "print/text_map.hpp"

namespace print {
namespace {

constexpr std::string_view kLog = "print";

// The offset the file's last "startxref" names, or nothing.
std::optional<std::size_t> last_xref(std::string_view file) {
    const auto at = file.rfind("startxref");
    if (at == std::string_view::npos) return std::nullopt;
    auto from = file.find_first_not_of(" \r\n", at + 9);
    if (from == std::string_view::npos) return std::nullopt;
    std::size_t offset = 0;
    auto [end, ec] = std::from_chars(file.data() + from, file.data() + file.size(), offset);
    if (ec != std::errc() || end == file.data() + from || offset >= file.size())
        return std::nullopt;
    return offset;
}

// An object of the update: its number and text; a stream's text is its
// dictionary, and its data is written after it from where it lies (a
// mended map may be 8 MiB).
struct UpdateObject {
    QPDFObjGen og;
    std::string text;
    std::optional<std::string_view> data = std::nullopt;
};

UpdateObject stream_object(QPDFObjGen og, std::string_view data) {
    return {og, "<< /Length " + std::to_string(data.size()) + " >>", data};
}

// Appends to `file` the update: `objects`, then a cross-reference section
// for them and a trailer that takes /Root, /Info and /ID over from
// `trailer` and points back to the file's own section at `previous_xref`.
// What qpdf is asked is asked before the file's bytes move.
void append_update(core::Bytes& file, std::size_t previous_xref,
                   const std::vector<UpdateObject>& objects, QPDFObjectHandle trailer) {
    int size = trailer.getKey("/Size").isInteger() ? trailer.getKey("/Size").getIntValueAsInt() : 0;
    for (const auto& object : objects) size = std::max(size, object.og.getObj() + 1);
    auto next = QPDFObjectHandle::newDictionary();
    for (const char* key : {"/Root", "/Info", "/ID"})
        if (trailer.hasKey(key)) next.replaceKey(key, trailer.getKey(key));
    next.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
    next.replaceKey("/Prev", QPDFObjectHandle::newInteger(static_cast<long long>(previous_xref)));
    const std::string trailer_text = "trailer\n" + next.unparse() + "\nstartxref\n";

    // More than the update takes (an object's number, keywords and
    // cross-reference line are well under 128 bytes), so that the file
    // grows once and holds no spare copy of a large map.
    std::size_t bound = trailer_text.size() + 64;
    for (const auto& object : objects)
        bound += object.text.size() + (object.data ? object.data->size() : 0) + 128;
    file.reserve(file.size() + bound);
    auto put = [&](std::string_view text) { file.insert(file.end(), text.begin(), text.end()); };

    put("\n");  // the file may end without a line break
    std::string xref = "xref\n";
    for (const auto& object : objects) {
        const QPDFObjGen og = object.og;
        char entry[48];
        std::snprintf(entry, sizeof entry, "%d 1\n%010zu %05d n \n", og.getObj(), file.size(),
                      og.getGen());
        xref += entry;
        put(std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n");
        put(object.text);
        if (object.data) {
            put("\nstream\n");
            put(*object.data);
            put("\nendstream");
        }
        put("\nendobj\n");
    }
    const std::size_t xref_at = file.size();
    put(xref);
    put(trailer_text);
    put(std::to_string(xref_at) + "\n%%EOF\n");
}

}  // namespace

core::Result<core::Bytes> place_printed(const std::filesystem::path& printed, const Rect& rect,
                                        double scale) {
    // The window side clips the rectangle to the document first: a side
    // beyond the largest page here would become a box no reader takes back.
    if (!(std::fabs(rect.width) <= kMaxExtent) || !(std::fabs(rect.height) <= kMaxExtent)) {
        core::log::warn(kLog, "the capture is larger than the largest PDF page");
        return core::fail(std::string(kCaptureText));
    }
    auto file = file_io::read_regular_file(printed);
    if (!file) {
        core::log::warn(kLog, "the printed page could not be read: " + file.error().plain_text());
        return core::fail(std::string(kCaptureText));
    }
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("printed", reinterpret_cast<const char*>(file->data()), file->size());
        QPDFPageDocumentHelper pages(pdf);
        auto all = pages.getAllPages();
        if (all.empty() || !(scale > 0)) return core::fail(std::string(kCaptureText));
        QPDFPageObjectHelper page = all.front();
        auto media = page.getMediaBox().getArrayAsRectangle();
        const double left = std::min(media.llx, media.urx);
        const double top = std::max(media.lly, media.ury);
        // The document point (cx, cy) was drawn at (left + s·cx, top − s·cy);
        // it belongs at (cx − x, height − (cy − y)) of a page in CSS pixels.
        const double k = 1.0 / scale;
        std::string matrix = "q";
        for (double value : {k, 0.0, 0.0, k, -left * k - rect.x, rect.height + rect.y - top * k}) {
            auto number = decimal(value, 6);
            if (!number) {
                core::log::warn(kLog, "the printed page lies too far out to be placed");
                return core::fail(std::string(kCaptureText));
            }
            matrix += ' ' + *number;
        }
        matrix += " cm\n";
        const std::string close = "\nQ\n";
        auto before = pdf.newStream(matrix);
        auto after = pdf.newStream(close);
        page.addPageContents(before, true);
        page.addPageContents(after, false);
        auto box = QPDFObjectHandle::newFromRectangle({0, 0, rect.width, rect.height});
        auto dict = page.getObjectHandle();
        dict.replaceKey("/MediaBox", box);
        dict.replaceKey("/CropBox", box);
        for (const char* key : {"/TrimBox", "/BleedBox", "/ArtBox"}) dict.removeKey(key);
        auto mended = mend_text_map(page);

        // Only the first page was asked for: with it alone, and the file
        // read as written, the update is all that changes.
        const auto previous =
            last_xref({reinterpret_cast<const char*>(file->data()), file->size()});
        if (all.size() == 1 && previous && !pdf.anyWarnings()) {
            std::vector<UpdateObject> objects{stream_object(before.getObjGen(), matrix),
                                              stream_object(after.getObjGen(), close),
                                              {dict.getObjGen(), dict.unparseResolved()}};
            for (auto& map : mended) {
                objects.push_back(stream_object(map.to_unicode.getObjGen(), map.text));
                for (auto& font : map.fonts)
                    objects.push_back({font.getObjGen(), font.unparseResolved()});
            }
            core::Bytes placed = std::move(*file);
            append_update(placed, *previous, objects, pdf.getTrailer());
            return placed;
        }
        for (std::size_t i = 1; i < all.size(); ++i) pages.removePage(all[i]);
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        if (!buffer) return core::fail(std::string(kCaptureText));
        return core::Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
    } catch (const std::exception& e) {
        core::log::warn(kLog, std::string("the printed page could not be placed: ") + e.what());
        return core::fail(std::string(kCaptureText));
    }
}

}  // namespace print
