// Small PDFs and print frames for tests: pages of one line of Helvetica text
// each, with a chosen media box, written with a correct cross-reference
// table so that every reader opens them without repair.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

struct PdfPage {
    std::string text;
    double width = 612, height = 792;
};

inline std::string pdf_number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A PDF of `objects`, numbered from 1 in order, object 1 its catalog; its
// cross-reference offsets `misplaced` bytes off, as a damaged file's are.
inline std::string pdf_file(const std::vector<std::string>& objects, std::size_t misplaced = 0) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset + misplaced);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A PDF whose pages show their texts at (20, 20) from the bottom-left, in
// Helvetica or, given the bytes of a TrueType font, in that font embedded
// whole.
inline std::string make_pdf(const std::vector<PdfPage>& pages, const std::string& font_file = {}) {
    std::vector<std::string> objects;
    const std::size_t first_page = 4;  // 1 catalog, 2 pages, 3 font
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i)
        kids += std::to_string(first_page + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(pages.size()) + " >>");
    const std::size_t descriptor = first_page + 2 * pages.size();
    if (font_file.empty())
        objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    else
        objects.push_back(
            "<< /Type /Font /Subtype /TrueType /BaseFont /Embedded "
            "/Encoding /WinAnsiEncoding /FontDescriptor " +
            std::to_string(descriptor) + " 0 R >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& p = pages[i];
        std::string content = "BT /F1 18 Tf 20 20 Td (" + p.text + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + pdf_number(p.width) +
                          " " + pdf_number(p.height) + "] /Resources << /Font << /F1 3 0 R >> >> " +
                          "/Contents " + std::to_string(first_page + 2 * i + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                          content + "\nendstream");
    }
    if (!font_file.empty()) {
        objects.push_back(
            "<< /Type /FontDescriptor /FontName /Embedded /Flags 32 "
            "/FontBBox [0 -250 1000 1000] /ItalicAngle 0 /Ascent 900 /Descent -250 "
            "/CapHeight 700 /StemV 80 /FontFile2 " +
            std::to_string(descriptor + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(font_file.size()) + " /Length1 " +
                          std::to_string(font_file.size()) + " >>\nstream\n" + font_file +
                          "\nendstream");
    }
    return pdf_file(objects);
}

struct PrintRecord {
    double width, height;
    std::string pdf;
};

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A print frame: title, then each record's size and PDF.
inline std::string print_frame(const std::string& title, const std::vector<PrintRecord>& records) {
    std::string out;
    put_le(out, title.size(), 4);
    out += title;
    for (const auto& r : records) {
        put_le(out, std::bit_cast<std::uint64_t>(r.width), 8);
        put_le(out, std::bit_cast<std::uint64_t>(r.height), 8);
        put_le(out, r.pdf.size(), 4);
        out += r.pdf;
    }
    return out;
}

}  // namespace testing_support
