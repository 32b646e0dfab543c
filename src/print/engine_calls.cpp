// merge() and place_printed() through the engine's C table (see engine.hpp).
#include <string>
#include <vector>

#include "print/engine.hpp"

namespace print::engine {
namespace {

// Gathers what the engine hands back (the library writes it once).
struct Received {
    core::Bytes bytes;
};

void receive(void* out, const char* data, std::size_t size) {
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Copies the data, since the engine's result is gone once its call returns; assign replaces
    // earlier content, so a second call would not append.
    static_cast<Received*>(out)->bytes.assign(bytes, bytes + size);
}

// The same bytes are the PDF or the error text, and only ok tells which: 0 with the bytes "abc"
// becomes an error whose message is abc.
core::Result<core::Bytes> taken(int ok, Received& received) {
    if (!ok) return core::fail(std::string(received.bytes.begin(), received.bytes.end()));
    return std::move(received.bytes);
}

}  // namespace

core::Result<core::Bytes> merge(std::span<const Page> pages) {
    const SorrelPdfEngine* table = get();
    if (!table) return core::fail(std::string(kNoOutputText));
    // Holds pointers into the caller's pages, which is enough because the engine finishes with
    // them before the call returns.
    std::vector<SorrelPdfPage> list;
    list.reserve(pages.size());
    for (const Page& page : pages)
        list.push_back({page.width, page.height, page.pdf.data(), page.pdf.size()});
    Received received;
    // Received goes in by reference, so the engine call has filled it before the body of taken
    // reads it.
    return taken(table->merge(list.data(), list.size(), receive, &received), received);
}

core::Result<core::Bytes> place_printed(const std::filesystem::path& printed, const Rect& rect,
                                        double scale) {
    const SorrelPdfEngine* table = get();
    if (!table) return core::fail(std::string(kCaptureText));
    Received received;
    return taken(table->place_printed(printed.c_str(), rect.x, rect.y, rect.width, rect.height,
                                      scale, receive, &received),
                 received);
}

}  // namespace print::engine
