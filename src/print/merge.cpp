// Joining pages with qpdf.
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/keyed_hash.hpp"
#include "core/log.hpp"
#include "print/numbers.hpp"
#include "print/print.hpp"

namespace print {
namespace {

constexpr std::string_view kLog = "print";

// What tells two streams apart besides their bytes: their dictionary, with
// its length left out (the bytes carry it) and a number held in an object
// of its own read as the number. Any other reference stays a reference, so
// streams that point at different objects never count as equal.
std::string stream_key(QPDFObjectHandle stream, std::size_t size) {
    std::string key = std::to_string(size);
    auto dict = stream.getDict();
    for (const auto& name : dict.getKeys()) {
        if (name == "/Length") continue;
        auto value = dict.getKey(name);
        key += '\n' + name + ' ';
        key += value.isIndirect() && value.isScalar() ? value.unparseResolved() : value.unparse();
    }
    return key;
}

// Each capture embeds the fonts it draws with whole, so the pages of one
// job carry the same font files over and over. Streams equal in bytes and
// dictionary are written once and every reference points at that copy: the
// merged PDF grows by each page's own drawing, not by its fonts again.
class StreamSharing {
  public:
    // Walks everything reachable from `root`, pointing references to a
    // stream at the first equal stream met.
    void share(QPDFObjectHandle root) {
        std::vector<QPDFObjectHandle> todo{root};
        while (!todo.empty()) {
            auto object = todo.back();
            todo.pop_back();
            if (object.isIndirect() && !seen_.insert(object.getObjGen()).second) continue;
            if (object.isStream()) {
                todo.push_back(object.getDict());
            } else if (object.isDictionary()) {
                for (const auto& name : object.getKeys()) {
                    auto value = object.getKey(name);
                    if (auto kept = first_equal(value); kept.getObjGen() != value.getObjGen()) {
                        object.replaceKey(name, kept);
                        value = kept;
                    }
                    todo.push_back(value);
                }
            } else if (object.isArray()) {
                const int n = object.getArrayNItems();
                for (int i = 0; i < n; ++i) {
                    auto value = object.getArrayItem(i);
                    if (auto kept = first_equal(value); kept.getObjGen() != value.getObjGen()) {
                        object.setArrayItem(i, kept);
                        value = kept;
                    }
                    todo.push_back(value);
                }
            }
        }
    }

  private:
    struct Kept {
        QPDFObjectHandle stream;
        std::shared_ptr<Buffer> data;
    };

    // The stream `value` refers to, or the first equal one met before it;
    // anything else is answered as it is.
    QPDFObjectHandle first_equal(QPDFObjectHandle value) {
        if (!value.isIndirect() || !value.isStream()) return value;
        auto [known, added] = chosen_.try_emplace(value.getObjGen(), value);
        if (!added) return known->second;
        std::shared_ptr<Buffer> data;
        try {
            data = value.getRawStreamData();
        } catch (const std::exception&) {
            return value;  // written as it is, shared with nothing
        }
        auto& same_key = kept_[stream_key(value, data->getSize())];
        for (const Kept& kept : same_key)
            if (data->getSize() == 0 ||
                std::memcmp(kept.data->getBuffer(), data->getBuffer(), data->getSize()) == 0)
                return known->second = kept.stream;
        same_key.push_back({value, std::move(data)});
        return value;
    }

    std::set<QPDFObjGen> seen_;
    std::map<QPDFObjGen, QPDFObjectHandle> chosen_;
    // Keyed by what the pages' streams say: a hash they cannot steer.
    std::unordered_map<std::string, std::vector<Kept>, core::KeyedHash, std::equal_to<>> kept_;
};

// A record whose bytes are no PDF page.
std::unexpected<core::Error> bad_page() {
    return core::fail(core::Error::Kind::invalid, std::string(kBadPageText));
}

}  // namespace

core::Result<core::Bytes> merge(std::span<const Page> pages) {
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
                if (page.pdf.empty()) return bad_page();
                source->processMemoryFile("page", reinterpret_cast<const char*>(page.pdf.data()),
                                          page.pdf.size());
                auto all = QPDFPageDocumentHelper(*source).getAllPages();
                if (all.empty()) return bad_page();
                first = all.front().getObjectHandle();
                // qpdf lists whatever the page tree names, and an object it
                // could not read as null: only a dictionary is a page.
                if (!first.isDictionary()) return bad_page();
            } catch (const std::exception& e) {
                core::log::debug(kLog, std::string("a page record is not a PDF: ") + e.what());
                return bad_page();
            }
            QPDFPageObjectHelper helper(first);
            auto media = helper.getMediaBox().getArrayAsRectangle();
            const double x = std::min(media.llx, media.urx);
            const double y = std::min(media.lly, media.ury);
            const double top = y + std::fabs(media.ury - media.lly);
            // Sizes pass unchecked, but a side is written no longer than
            // PDF's largest page: qpdf writes a longer one as an integer that
            // no reader (qpdf included) takes back, and the page is lost. An
            // infinity becomes that largest side, NaN an empty one.
            const double width = bounded(page.width);
            const double height = bounded(page.height);
            QPDFObjectHandle::Rectangle box(x, top - height, x + width, top);
            // The corner is the page's own: one too far out for a number
            // leaves a box no reader could take back.
            for (double value : {box.llx, box.lly, box.urx, box.ury})
                if (!decimal(value, 6)) return bad_page();
            first.replaceKey("/MediaBox", QPDFObjectHandle::newFromRectangle(box));
            first.replaceKey("/CropBox", QPDFObjectHandle::newFromRectangle(box));
            out_pages.addPage(QPDFPageObjectHelper(first), false);
            sources.push_back(std::move(source));
        }
        StreamSharing().share(out.getTrailer());
        QPDFWriter writer(out);
        writer.setOutputMemory();
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        if (!buffer) return core::fail(std::string(kNoOutputText));
        return core::Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
    } catch (const std::exception& e) {
        core::log::warn(kLog, std::string("the merged PDF could not be written: ") + e.what());
        return core::fail(std::string(kNoOutputText));
    }
}

}  // namespace print
