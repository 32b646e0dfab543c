// The text a placed capture reads back as, when the printed page's map
// gives a glyph a control character: mended from the embedded font's cmap
// where that tells one character, and kept as it was where it does not or
// where the font program is damaged. Read back with pdftotext.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "print/print.hpp"
#include "support/pdf.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

void put16(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

// A cmap subtable of format 4: each segment maps its characters to the
// glyphs listed, one per character. The closing 0xFFFF segment is added.
struct Segment {
    unsigned start;
    std::vector<unsigned> glyphs;
};

std::string format4(std::vector<Segment> segments) {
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
std::string format12(const std::vector<std::array<std::uint32_t, 3>>& groups) {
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
std::string font_with(const std::string& subtable, unsigned encoding = 1) {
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
const std::vector<Segment> kSpaceLikeNanum = {
    {0x00, std::vector<unsigned>(33, 1)}, {0x41, {2, 3}}, {0xA0, {1}}};

// A font program and the filter its stream is written with.
struct Program {
    std::string bytes;
    std::string filter = "";
};

// A page as WebKit prints it: a line of "A", the space glyph and "B" for
// each font program, top down, in a Type 0 font over the program, whose map
// (as WebKit writes it) gives each glyph the lowest character the cmap maps
// to it.
std::string printed_page(const std::vector<Program>& programs, bool damaged_xref = false) {
    const std::string map =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
        "3 beginbfchar\n<0001> <0001>\n<0002> <0041>\n<0003> <0042>\nendbfchar\n"
        "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    auto stream = [](const std::string& extra, const std::string& data) {
        return "<< /Length " + std::to_string(data.size()) + extra + " >>\nstream\n" + data +
               "\nendstream";
    };
    std::string fonts, content;
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "", ""};
    for (std::size_t k = 0; k < programs.size(); ++k) {
        const std::string n = std::to_string(k + 1);
        auto ref = [&](int i) { return std::to_string(objects.size() + 1 + i) + " 0 R"; };
        fonts += "/F" + n + " " + ref(0) + " ";
        content += "BT /F" + n + " 20 Tf 10 " + std::to_string(30 * (programs.size() - k) - 20) +
                   " Td <000200010003> Tj ET\n";
        const std::string name = "/AAAAA" + std::string(1, static_cast<char>('A' + k)) + "+Test";
        std::vector<std::string> font = {
            "<< /Type /Font /Subtype /Type0 /BaseFont " + name +
                " /Encoding /Identity-H /DescendantFonts [" + ref(1) + "] /ToUnicode " + ref(2) +
                " >>",
            "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + name +
                " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                "/CIDToGIDMap /Identity /DW 600 /FontDescriptor " +
                ref(3) + " >>",
            stream("", map),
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
    return testing_support::pdf_file(objects, damaged_xref ? 3 : 0);
}

class TextMap : public ::testing::Test {
  protected:
    // The text of `pdf` as pdftotext reads it.
    std::string text_of(const std::string& pdf) {
        testing_support::write_file(dir / "read.pdf", pdf);
        // (Its complaints about the test's damaged font programs are no matter.)
        std::string text = testing_support::shell_output(
            "pdftotext " + (dir / "read.pdf").string() + " - 2>/dev/null");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
        return text;
    }
    // The printed page placed as the capture of its whole paper.
    std::string placed(const std::string& printed) {
        testing_support::write_file(dir / "printed.pdf", printed);
        auto pdf = print::place_printed(dir / "printed.pdf", {0, 0, 200, 60}, 1.0);
        EXPECT_TRUE(pdf.has_value());
        if (!pdf) return {};
        return std::string(pdf->begin(), pdf->end());
    }
    TempDir dir;
};

TEST_F(TextMap, ASpaceTheMapGivesAControlReadsAsTheFontsOneCharacterOnBothRoads) {
    const Program nanum_like{font_with(format4(kSpaceLikeNanum))};
    const Program planes{font_with(format12({{1, 1, 1}, {0x20, 0x20, 1}, {0x41, 0x42, 2}}), 10)};
    struct Case {
        const char* name;
        std::string printed;
    } cases[] = {
        {"appended", printed_page({nanum_like})},
        {"written anew", printed_page({nanum_like}, true)},
        {"all planes", printed_page({planes})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(text_of(c.printed), "A B");
        EXPECT_EQ(text_of(placed(c.printed)), "A B");
    }
}

// Where the cmap gives no one character, or cannot be read in full, the
// font's map stays as WebKit wrote it, while the page's other font is
// mended; nothing reads past the font's bytes or runs without end.
TEST_F(TextMap, AGlyphTheCmapDoesNotNameExactlyKeepsItsEntry) {
    const std::string good = format4(kSpaceLikeNanum);
    auto changed = [&](std::size_t at, std::string bytes) {
        std::string s = good;
        return s.replace(at, bytes.size(), bytes);
    };
    std::string big_count;
    put32(big_count, 0xFFFFFFFF);
    const std::string cmap_far_away = [&] {
        std::string font = font_with(good);
        return font.replace(20, 4, std::string("\x40\x00\x00\x00", 4));
    }();
    const Program cases[] = {
        // "X" and "Y" draw the space glyph too: which one is not known.
        {font_with(
            format4({{0x00, std::vector<unsigned>(33, 1)}, {0x41, {2, 3}}, {0x58, {1, 1}}}))},
        // The space glyph is drawn for no character.
        {font_with(format4({{0x20, {4}}, {0x41, {2, 3}}}))},
        // Damaged: segments past the table, overlapping segments, a glyph
        // array past the table.
        {font_with(changed(6, "\xFF\xFE"))},
        {font_with(changed(14, std::string("\x00\xA0", 2)))},
        {font_with(changed(14 + 3 * 8 + 2, "\x7F\xF0"))},
        // Groups past the table, overlapping groups.
        {font_with(format12({{1, 1, 1}, {0x20, 0x20, 1}}).replace(12, 4, big_count), 10)},
        {font_with(format12({{1, 1, 1}, {0x20, 0x20, 1}, {0x41, 0x42, 2}, {0x30, 0x58, 3}}), 10)},
        // Cut short, its cmap said to lie a gigabyte on, not TrueType, and
        // said to be compressed when it is not.
        {font_with(good).substr(0, 40)},
        {cmap_far_away},
        {"OTTO" + font_with(good).substr(4)},
        {font_with(good), " /Filter /FlateDecode"},
    };
    const Program mendable{font_with(good)};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const std::string printed = printed_page({cases[i], mendable});
        const std::string before = text_of(printed);
        const std::string first_line = before.substr(0, before.find('\n'));
        ASSERT_NE(first_line, "A B");
        EXPECT_EQ(text_of(placed(printed)), first_line + "\nA B");
    }
}

}  // namespace
