// The choices made over a catalogue of faces, and cutting one face out of a
// font collection.
#include "fonts/fonts.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>

namespace {

using fonts::Catalogue;
using fonts::Face;
using fonts::Style;

Face face(std::vector<fonts::FamilyName> families, int weight = 400, Style style = Style::normal,
          std::string path = "/usr/share/fonts/x.ttf", unsigned index = 0) {
    return Face{std::move(families), style, weight, std::move(path), index};
}

TEST(FontGroups, KoreanNamesFirstKeyLastHiddenLeftOut) {
    // The first two faces share the key "X" and merge into one group, where "가" is listed once
    // though both name it and the Japanese "Xx" is dropped. The dotted name and the nameless face
    // give no group, and the two equal "Alpha" names give a single entry.
    Catalogue catalogue{
        face({{"X", "en"}, {"가", "ko"}}),
        face({{"X", "en"}, {"나", "ko"}, {"가", "ko"}, {"Xx", "ja"}}, 700),
        face({{".Hidden", "en"}}),
        face({}),
        face({{"Beta", "en"}}),
        face({{"Alpha", "en"}, {"Alpha", "ko"}}),
    };
    std::vector<std::vector<std::string>> expected{{"Alpha"}, {"Beta"}, {"가", "나", "X"}};
    EXPECT_EQ(fonts::family_groups(catalogue), expected);
}

TEST(FontChoice, WeightClassStyleNameAndSubsets) {
    // Among upright faces of the right class the weight nearest to the wanted one wins: "REG"
    // takes 400 over the earlier 500, and bold "heavy" finds 800 and 600 equally far from 700. The
    // two "Sub" faces differ only in path, so passing over the earlier one shows that a folder
    // named exactly "Subsets" rules a face out.
    Catalogue catalogue{
        face({{"Only Italic", "en"}}, 400, Style::italic),
        face({{"Only Italic", "en"}}, 700, Style::oblique),
        face({{"Reg", "en"}}, 500, Style::normal, "/f/reg500.ttf"),
        face({{"Reg", "en"}}, 400, Style::normal, "/f/reg400.ttf"),
        face({{"Heavy", "en"}}, 800, Style::normal, "/f/h800.ttf"),
        face({{"Heavy", "en"}}, 600, Style::normal, "/f/h600.ttf"),
        face({{"Light", "en"}, {"가벼운", "ko"}}, 300, Style::normal, "/f/light.ttf"),
        face({{"Sub", "en"}}, 400, Style::normal, "/Library/Subsets/sub.ttf"),
        face({{"Sub", "en"}}, 400, Style::normal, "/fonts/Subsetsx/sub.ttf"),
        face({{"Mem", "en"}}, 400, Style::normal, ""),
    };
    // Names match whatever their case and in any of the face's languages, but a trailing space is
    // not trimmed. A light face is not offered as bold, nor an italic or oblique one as upright.
    struct Case {
        std::string name;
        bool bold;
        std::string path;  // empty: no face
    } cases[] = {
        {"only italic", false, ""},
        {"Only Italic", true, ""},
        {"REG", false, "/f/reg400.ttf"},
        {"Reg ", false, ""},
        {"heavy", true, "/f/h800.ttf"},  // a tie keeps the earlier face
        {"Light", false, "/f/light.ttf"},
        {"light", true, ""},
        {"가벼운", false, "/f/light.ttf"},
        {"sub", false, "/fonts/Subsetsx/sub.ttf"},
        {"mem", false, ""},
    };
    for (const auto& c : cases) {
        const Face* chosen = fonts::choose_face(catalogue, c.name, c.bold);
        EXPECT_EQ(chosen ? chosen->path.string() : std::string(), c.path) << c.name << c.bold;
    }
}

// Font files store numbers with the highest byte first, so the shifts run 24, 16, 8, 0.
void be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// The first byte is widened before the shift because a value of 0x80 or more moved up by 24 would
// not fit a signed int. The caller must make sure that four bytes exist from `at`.
std::uint32_t read32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return (std::uint32_t(d[at]) << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
}

// A collection of two faces sharing a table; tables of odd lengths.
std::vector<std::uint8_t> collection() {
    std::vector<std::uint8_t> d{'t', 't', 'c', 'f', 0, 1, 0, 0};
    be32(d, 2);
    // The header takes 12 bytes and the two face offsets 8, so the first directory starts at 20.
    be32(d, 20);            // face 0
    // Each directory is a 12-byte header and two 16-byte records, 44 bytes in all, which puts face
    // 1 at 64.
    be32(d, 20 + 12 + 32);  // face 1
    auto table_dir = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> tables) {
        be32(d, 0x00010000);
        d.push_back(0);
        d.push_back(static_cast<std::uint8_t>(tables.size()));
        d.insert(d.end(), 6, 0);
        for (std::size_t i = 0; i < tables.size(); ++i) {
            // Each record holds a tag, a checksum, an offset and a length, four bytes apiece. The
            // offset counts from the start of the collection, not of the face.
            d.insert(d.end(), {'t', 'a', 'b', static_cast<std::uint8_t>('0' + i)});
            be32(d, 0xABCD0000 + static_cast<std::uint32_t>(i));
            be32(d, tables[i].first);
            be32(d, tables[i].second);
        }
    };
    // Table data follows both directories, at 20 + 2 × 44 = 108.
    const std::uint32_t data_at = 20 + 2 * (12 + 32);
    // Both faces name the three bytes at 116, as the second table of face 0 and the first of face
    // 1.
    table_dir({{data_at, 5}, {data_at + 8, 3}});
    table_dir({{data_at + 8, 3}, {data_at + 12, 6}});
    // The zeros pad the first table from 5 bytes to 8 and the second from 3 to 4, so the tables
    // start at 108, 116 and 120. The last is not padded, and the file ends at 126.
    std::uint8_t bytes[] = {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0, 9, 10, 11, 12, 13, 14};
    d.insert(d.end(), std::begin(bytes), std::end(bytes));
    return d;
}

TEST(SingleFace, CutsAlignedTablesEqualToTheCollections) {
    auto data = collection();
    auto cut = fonts::single_face(data, 1);
    ASSERT_TRUE(cut);
    // Directory header, two records, then the 3-byte table padded to 4 and the 6-byte one padded
    // to 8: 56 bytes.
    ASSERT_EQ(cut->size(), 12u + 32 + 4 + 8);
    EXPECT_EQ(read32(*cut, 0), 0x00010000u);
    for (int k = 0; k < 2; ++k) {
        std::size_t record = 12 + 16 * k;
        std::uint32_t offset = read32(*cut, record + 8);
        std::uint32_t length = read32(*cut, record + 12);
        EXPECT_EQ(offset % 4, 0u);
        // The same record in the collection: face 1's directory is at 20 + 44, its records begin
        // 12 bytes later, and the offset is 8 bytes into a record.
        std::size_t source = read32(data, 20 + 44 + 12 + 16 * k + 8);
        EXPECT_TRUE(std::equal(cut->begin() + offset, cut->begin() + offset + length,
                               data.begin() + source))
            << k;
    }
}

using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A one-face collection: its header, 40 bytes of table data at 16, then the
// face's directory, whose records name `spans` (offset, length) of the file.
// The file is 16 + 40 + 12 + 16 × (the records) bytes long.
std::vector<std::uint8_t> one_face(const Spans& spans) {
    std::vector<std::uint8_t> d{'t', 't', 'c', 'f', 0, 1, 0, 0};
    be32(d, 1);
    // The directory comes after the 40 data bytes, at 56. A span reaching past that covers
    // directory bytes too, as {0, 100} does.
    be32(d, 16 + 40);
    // All 40 values differ, so a table copied from the wrong place shows up in the comparison.
    for (std::uint8_t i = 1; i <= 40; ++i) d.push_back(i);
    be32(d, 0x00010000);
    d.push_back(static_cast<std::uint8_t>(spans.size() >> 8));
    d.push_back(static_cast<std::uint8_t>(spans.size()));
    d.insert(d.end(), 6, 0);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // The two middle letters count in base 26, which keeps the tags distinct and ascending:
        // record 27 is "tbb ".
        d.insert(d.end(), {'t', static_cast<std::uint8_t>('a' + i / 26 % 26),
                           static_cast<std::uint8_t>('a' + i % 26), ' '});
        be32(d, 0);
        be32(d, spans[i].first);
        be32(d, spans[i].second);
    }
    return d;
}

// However its records overlap, a face holds no more table bytes than its
// file, and records naming the same table share one copy of it.
TEST(SingleFace, OverlappingRecordsCostNoMoreThanTheFile) {
    // Each distinct span is counted once, padded to four bytes: lengths 3, 9 and 0 give 4 + 12 + 0
    // = 16. The limit is the file's size. Three partial overlaps need 20 + 20 + 56 = 96 of 116
    // bytes and pass, while {0, 100} with {16, 4} needs 104 of 100 and is refused.
    struct Case {
        const char* name;
        Spans spans;
        std::optional<std::size_t> tables;  // bytes after the directory; none: refused
    } cases[] = {
        {"one table named 200 times", Spans(200, {16, 40}), 40},
        {"shared among others, zero lengths", {{16, 3}, {20, 9}, {16, 3}, {36, 0}, {36, 0}}, 16},
        {"partial overlaps within the file", {{16, 20}, {26, 20}, {0, 56}}, 96},
        {"the whole file and one table more", {{0, 100}, {16, 4}}, std::nullopt},
        {"partial overlaps past the file", {{16, 40}, {17, 39}, {18, 38}, {19, 37}}, std::nullopt},
        {"one offset, several lengths", {{16, 40}, {16, 39}, {16, 38}, {16, 37}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto data = one_face(c.spans);
        auto cut = fonts::single_face(data, 0);
        if (!c.tables) {
            EXPECT_FALSE(cut) << c.name;
            continue;
        }
        ASSERT_TRUE(cut) << c.name;
        EXPECT_EQ(cut->size(), 12 + 16 * c.spans.size() + *c.tables) << c.name;
        // Maps each source span to the offset its first record was given. A later record with the
        // same span must point to that same offset.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> copies;
        bool shared = true;
        for (std::size_t k = 0; k < c.spans.size(); ++k) {
            const std::uint32_t offset = read32(*cut, 12 + 16 * k + 8);
            const std::uint32_t length = read32(*cut, 12 + 16 * k + 12);
            EXPECT_EQ(offset % 4, 0u) << c.name << k;
            // Checked before the bytes are compared, which would otherwise read past the end. The
            // sum is taken in size_t so that it cannot wrap at 32 bits on a 64-bit build.
            ASSERT_LE(std::size_t(offset) + length, cut->size()) << c.name << k;
            EXPECT_TRUE(std::equal(cut->begin() + offset, cut->begin() + offset + length,
                                   data.begin() + c.spans[k].first))
                << c.name << k;
            auto [copy, first] = copies.emplace(c.spans[k], offset);
            shared = shared && (first || copy->second == offset);
        }
        EXPECT_TRUE(shared) << c.name;
    }
}

TEST(SingleFace, MalformedCollectionsGiveNothingOtherFilesComeBackWhole) {
    auto data = collection();
    // Entry 2 would be at 12 + 2 × 4 = 20. Taken as an offset, the bytes there give 0x00010000, or
    // 65536, far beyond the 126-byte file.
    EXPECT_FALSE(fonts::single_face(data, 2));  // entry lies in the first face's header
    EXPECT_FALSE(fonts::single_face(data, 1000));
    auto past = data;
    past[12] = 0x7F;  // face 0's header starts past the end
    EXPECT_FALSE(fonts::single_face(past, 0));
    auto table_past = data;
    // This is the lowest byte of the first record's length, which turns 5 into 200: 108 + 200 is
    // past the end.
    table_past[20 + 12 + 12 + 3] = 200;  // face 0's first table runs past the end
    EXPECT_FALSE(fonts::single_face(table_past, 0));
    // Fourteen bytes stop in the middle of the first face offset, which occupies bytes 12 to 15.
    auto truncated = std::vector<std::uint8_t>(data.begin(), data.begin() + 14);
    EXPECT_FALSE(fonts::single_face(truncated, 0));

    // Without the "ttcf" tag the index is ignored and the data returned unchanged. Input too short
    // to hold a tag, even empty input, is treated the same way and is not a failure.
    std::vector<std::uint8_t> plain{0, 1, 0, 0, 9, 9, 9};
    EXPECT_EQ(*fonts::single_face(plain, 3), plain);
    std::vector<std::uint8_t> tiny{'t', 't'};
    EXPECT_EQ(*fonts::single_face(tiny, 0), tiny);
    EXPECT_TRUE(fonts::single_face({}, 0)->empty());
}

}  // namespace
