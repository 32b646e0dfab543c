// Pages as WebKit prints them with embedded TrueType fonts: a Type 0 font
// over each font program, with the ToUnicode map WebKit writes, for the
// tests and benchmarks of the text a placed capture reads back as.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pdf.hpp"

namespace testing_support {

inline void put16(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

inline void put32(std::string& out, std::uint32_t value) {
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

// A cmap subtable of format 4: each segment maps its characters to the
// glyphs listed, one per character. The closing 0xFFFF segment is added.
struct Segment {
    unsigned start;
    std::vector<unsigned> glyphs;
};

inline std::string format4(std::vector<Segment> segments) {
    segments.push_back({0xFFFF, {0}});
    const unsigned count = static_cast<unsigned>(segments.size());
    std::string ends, starts, deltas, offsets, glyphs;
    for (unsigned i = 0; i < count; ++i) {
        const auto& s = segments[i];
        put16(ends, s.start + static_cast<unsigned>(s.glyphs.size()) - 1);
        put16(starts, s.start);
        put16(deltas, 0);
        if (s.start == 0xFFFF) {
            put16(offsets, 0);
            continue;
        }
        // From this segment's own offset entry to its glyphs in the array.
        put16(offsets, 2 * (count - i) + static_cast<unsigned>(glyphs.size()));
        for (unsigned g : s.glyphs) put16(glyphs, g);
    }
    std::string out;
    put16(out, 4);
    put16(out, 16 + 8 * count + static_cast<unsigned>(glyphs.size()));
    put16(out, 0);
    put16(out, 2 * count);
    put16(out, 0), put16(out, 0), put16(out, 0);
    return out + ends + std::string(2, '\0') + starts + deltas + offsets + glyphs;
}

// A cmap subtable of format 12 from (first character, last, first glyph).
inline std::string format12(const std::vector<std::array<std::uint32_t, 3>>& groups) {
    std::string out;
    put16(out, 12);
    put16(out, 0);
    put32(out, 16 + 12 * static_cast<std::uint32_t>(groups.size()));
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(groups.size()));
    for (const auto& g : groups)
        for (std::uint32_t v : g) put32(out, v);
    return out;
}

// A TrueType font program of one table, a cmap holding `subtable` as the
// Windows Unicode one.
inline std::string font_with(const std::string& subtable, unsigned encoding = 1) {
    std::string cmap;
    put16(cmap, 0);
    put16(cmap, 1);
    put16(cmap, 3);
    put16(cmap, encoding);
    put32(cmap, 12);
    cmap += subtable;
    std::string out;
    put32(out, 0x00010000);
    put16(out, 1);
    put16(out, 16), put16(out, 0), put16(out, 0);
    out += "cmap";
    put32(out, 0);
    put32(out, 28);
    put32(out, static_cast<std::uint32_t>(cmap.size()));
    return out + cmap;
}

// Glyph 1 is the space, reached as NanumGothic reaches it: from every
// control character below it, itself and the no-break space. Glyphs 2 and
// 3 are "A" and "B".
inline const std::vector<Segment> kSpaceLikeNanum = {
    {0x00, std::vector<unsigned>(33, 1)}, {0x41, {2, 3}}, {0xA0, {1}}};

// The ToUnicode map WebKit writes for a font drawing glyphs 1 to 3 of one
// whose cmap reaches glyph 1 from U+0001 first, between its opening and its
// closing part.
inline const std::string kMapOpening =
    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
    "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
inline const std::string kMapClosing =
    "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
inline const std::string kWebKitMap =
    kMapOpening + "3 beginbfchar\n<0001> <0001>\n<0002> <0041>\n<0003> <0042>\nendbfchar\n" +
    kMapClosing;

// A font program and the filter its stream is written with, and the map
// its Type 0 font names, with the filter of that map's stream.
struct Program {
    std::string bytes;
    std::string filter = "";
    std::string map = kWebKitMap;
    std::string map_filter = "";
};

// A page as WebKit prints it: a line of "A", the space glyph and "B" for
// each font program, top down, in a Type 0 font over the program that names
// the program's map; with `shared_map`, every font names the first
// program's map.
inline std::string printed_page(const std::vector<Program>& programs, bool damaged_xref = false,
                                bool shared_map = false) {
    auto stream = [](const std::string& extra, const std::string& data) {
        return "<< /Length " + std::to_string(data.size()) + extra + " >>\nstream\n" + data +
               "\nendstream";
    };
    std::string fonts, content;
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "", ""};
    const std::string first_map = std::to_string(objects.size() + 3) + " 0 R";
    for (std::size_t k = 0; k < programs.size(); ++k) {
        const std::string n = std::to_string(k + 1);
        auto ref = [&](int i) { return std::to_string(objects.size() + 1 + i) + " 0 R"; };
        fonts += "/F" + n + " " + ref(0) + " ";
        content += "BT /F" + n + " 20 Tf 10 " + std::to_string(30 * (programs.size() - k) - 20) +
                   " Td <000200010003> Tj ET\n";
        const std::string name = "/AAAAA" + std::string(1, static_cast<char>('A' + k)) + "+Test";
        std::vector<std::string> font = {
            "<< /Type /Font /Subtype /Type0 /BaseFont " + name +
                " /Encoding /Identity-H /DescendantFonts [" + ref(1) + "] /ToUnicode " +
                (shared_map ? first_map : ref(2)) + " >>",
            "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + name +
                " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                "/CIDToGIDMap /Identity /DW 600 /FontDescriptor " +
                ref(3) + " >>",
            stream(programs[k].map_filter, programs[k].map),
            "<< /Type /FontDescriptor /FontName " + name +
                " /Flags 4 /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 900 /Descent -200 "
                "/CapHeight 700 /StemV 80 /FontFile2 " +
                ref(4) + " >>",
            stream(programs[k].filter, programs[k].bytes)};
        objects.insert(objects.end(), font.begin(), font.end());
    }
    objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 " +
                 std::to_string(30 * programs.size()) + "] /Resources << /Font << " + fonts +
                 ">> >> /Contents 4 0 R >>";
    objects[3] = stream("", content);
    return pdf_file(objects, damaged_xref ? 3 : 0);
}

}  // namespace testing_support
