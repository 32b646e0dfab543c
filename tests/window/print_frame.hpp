// The page's side of a print job for tests and benchmarks: the script that
// packs captured pages into the print frame merge_pdf and print_pdf read.
#pragma once

namespace window_testing {

// Run once in the page: defines packPrintFrame(title, records), where each
// record is [box, pdf] (a box with width and height, the PDF's bytes as a
// Uint8Array). It answers the frame: the title's length (32 bits) and UTF-8
// bytes, then per record the width and height (64-bit floats), the PDF's
// length (32 bits) and its bytes, all little-endian.
inline constexpr const char* kPackPrintFrame = R"(
    window.packPrintFrame = (title, records) => {
      const name = new TextEncoder().encode(title);
      const size = 4 + name.length + records.reduce((n, [, pdf]) => n + 20 + pdf.length, 0);
      const frame = new Uint8Array(size);
      const view = new DataView(frame.buffer);
      view.setUint32(0, name.length, true);
      frame.set(name, 4);
      let at = 4 + name.length;
      for (const [box, pdf] of records) {
        view.setFloat64(at, box.width, true);
        view.setFloat64(at + 8, box.height, true);
        view.setUint32(at + 16, pdf.length, true);
        frame.set(pdf, at + 20);
        at += 20 + pdf.length;
      }
      return frame;
    };
    return true;)";

}  // namespace window_testing
