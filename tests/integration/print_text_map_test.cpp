// The text a placed capture reads back as, when the printed page's map
// gives a glyph a control character: mended from the embedded font's cmap
// where that tells one character, and kept as it was where it does not or
// where the font program is damaged. Read back with pdftotext.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "print/print.hpp"
#include "support/printed_fonts.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::font_with;
using testing_support::format12;
using testing_support::format4;
using testing_support::kSpaceLikeNanum;
using testing_support::printed_page;
using testing_support::Program;
using testing_support::put32;
using testing_support::TempDir;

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
    // The printed page placed as the capture of its whole paper (a line for
    // each font, 30 high).
    std::string placed(const std::string& printed, double height = 60) {
        testing_support::write_file(dir / "printed.pdf", printed);
        auto pdf = print::place_printed(dir / "printed.pdf", {0, 0, 200, height}, 1.0);
        EXPECT_TRUE(pdf.has_value());
        if (!pdf) return {};
        return std::string(pdf->begin(), pdf->end());
    }
    // Which map each of the first `fonts` fonts of a page printed with a
    // shared map names, as qpdf reads it: "-" for the printed map, and a
    // letter for each map the placing wrote, in the order met.
    std::string maps_named(const std::string& pdf, std::size_t fonts) {
        testing_support::write_file(dir / "named.pdf", pdf);
        std::string out;
        std::vector<std::string> written;
        for (std::size_t k = 0; k < fonts; ++k) {
            // printed_page writes font k as object 5 + 5k, the shared map as 7.
            const std::string font =
                testing_support::shell_output("qpdf --show-object=" + std::to_string(5 + 5 * k) +
                                              " " + (dir / "named.pdf").string());
            std::smatch ref;
            if (!std::regex_search(font, ref, std::regex("/ToUnicode (\\d+ \\d+ R)"))) {
                out += '?';
            } else if (ref[1] == "7 0 R") {
                out += '-';
            } else {
                auto at = std::find(written.begin(), written.end(), ref[1].str());
                if (at == written.end()) at = written.insert(at, ref[1].str());
                out += static_cast<char>('A' + (at - written.begin()));
            }
        }
        return out;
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

// Where the cmap gives no one character, or it or the map cannot be read
// in full, the font's map stays as WebKit wrote it, while the page's other
// font is mended; nothing reads past the font's or the map's bytes or runs
// without end.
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
        // The map ends in a string's escape, the byte it escapes missing.
        {font_with(good), "", testing_support::kWebKitMap + "(\\"},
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

// Fonts that name one map go on naming one mended map where their programs
// answer alike, and are given maps of their own where they do not; a font
// whose program cannot be read keeps the printed map.
TEST_F(TextMap, FontsSharingAMapShareItsMendedMap) {
    const Program nanum_like{font_with(format4(kSpaceLikeNanum))};
    // Glyph 1 is drawn for "X" alone.
    const Program x_only{font_with(format4({{0x01, {1}}, {0x41, {2, 3}}, {0x58, {1}}}))};
    const Program cut_short{font_with(format4(kSpaceLikeNanum)).substr(0, 40)};
    const std::string kept = text_of(printed_page({cut_short}));
    ASSERT_NE(kept, "A B");
    struct Case {
        const char* name;
        std::vector<Program> programs;
        std::string text, maps;
    } cases[] = {
        {"alike", {nanum_like, nanum_like, nanum_like}, "A B\nA B\nA B", "AAA"},
        {"answering apart", {nanum_like, x_only, nanum_like}, "A B\nAXB\nA B", "ABA"},
        {"one unread", {cut_short, nanum_like}, kept + "\nA B", "-A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string printed = printed_page(c.programs, false, true);
        const std::string pdf = placed(printed, 30.0 * c.programs.size());
        EXPECT_EQ(text_of(pdf), c.text);
        EXPECT_EQ(maps_named(pdf, c.programs.size()), c.maps);
    }
}

}  // namespace
