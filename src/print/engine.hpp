// The PDF engine: joining pages and placing captures with qpdf, and drawing
// the pages of a PDF with poppler for the print panel. The window program
// loads it from the private library folder on the first print or PDF save:
// the two libraries and the twenty they bring (NSS, GnuTLS, image codecs)
// would otherwise be mapped and relocated at every start, before the first
// frame. Tests and benchmarks link it in process (sorrel_print); the window
// program and the headless driver load it (sorrel_print_loaded). Both reach
// it through `engine::get()`, which each of the two provides.
//
// The program and the library meet through one C table, so neither relies on
// the other's C++ layout; GLib and cairo objects cross as the C objects they
// are (both sides share those libraries).
//
// Threads: merging and placing on any thread; the document functions on the
// main thread (they draw into the print panel's cairo context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "print/print.hpp"

extern "C" {

struct SorrelPdfPage {
    double width;
    double height;
    const std::uint8_t* pdf;
    std::size_t size;
};

// Receives a result: the PDF on success, the sentence to show otherwise.
using SorrelPdfOutput = void (*)(void* out, const char* data, std::size_t size);
// Receives the library's log lines (level as core::log::Level).
using SorrelPdfLog = void (*)(int level, const char* target, std::size_t target_size,
                              const char* message, std::size_t message_size);

struct SorrelPdfEngine {
    // Answer 1 when `output` received the PDF, 0 when it received the
    // sentence. Nothing is thrown across.
    int (*merge)(const SorrelPdfPage* pages, std::size_t count, SorrelPdfOutput output, void* out);
    int (*place_printed)(const char* printed, double x, double y, double width, double height,
                         double scale, SorrelPdfOutput output, void* out);
    // A PopplerDocument read from a GBytes (the caller releases it with
    // g_object_unref), or null when the PDF does not open (logged).
    void* (*open)(void* bytes);
    int (*page_count)(void* document);
    // 0 when the page does not exist.
    int (*page_size)(void* document, int page, double* width, double* height);
    // Draws the page unscaled from the context's top-left corner (points).
    void (*render)(void* document, int page, void* cairo);
};

// The library's one entry. With a log function the library's lines go there;
// null leaves logging as it is (linked in process).
using SorrelPdfEntry = const SorrelPdfEngine* (*)(SorrelPdfLog log);
}

namespace print::engine {

// The library's file in the private library folder, and its entry.
inline constexpr std::string_view kFile = "libsorrel-pdf.so";
inline constexpr const char* kEntry = "sorrel_pdf_engine";

// The engine, or null when it cannot be loaded (logged once).
const SorrelPdfEngine* get();

// merge() and place_printed() (print.hpp) through the engine; without one
// they answer the sentence each answers when nothing could be written. The
// engine's sentence comes back as the error's message.
core::Result<core::Bytes> merge(std::span<const Page> pages);
core::Result<core::Bytes> place_printed(const std::filesystem::path& printed, const Rect& rect,
                                        double scale);

}  // namespace print::engine
