// The installed fonts through fontconfig, in a private font configuration:
// the Nanum and Noto CJK folders of the system and the user's font folder
// of a temporary home.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/runtime.hpp"
#include "fonts/fonts.hpp"
#include "ipc/dispatcher.hpp"
#include "support/dispatch.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Set before fontconfig first reads its configuration.
struct PrivateFonts {
    testing_support::TempDir home;
    fs::path user_fonts = home / "data/fonts";
    PrivateFonts() {
        fs::create_directories(user_fonts);
        // Only the three folders named here are searched. DejaVu Sans lies outside them and counts
        // as not installed until a test copies it into `user_fonts`.
        testing_support::write_file(
            home / "fonts.conf",
            "<?xml version=\"1.0\"?>\n<fontconfig><dir>/usr/share/fonts/truetype/nanum</dir>"
            "<dir>/usr/share/fonts/opentype/noto</dir><dir>" +
                user_fonts.string() + "</dir><cachedir>" + (home / "cache").string() +
                "</cachedir></fontconfig>\n");
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("FONTCONFIG_FILE", (home / "fonts.conf").c_str(), 1);
    }
};
// Built at the first call and kept for the whole process, because the environment is set once. The
// tests of the fixture therefore share one user font folder, and whoever puts a font there has to
// remove it.
PrivateFonts& private_fonts() {
    static PrivateFonts fonts;
    return fonts;
}

// Font files store numbers high byte first: 00 00 0D DC gives 3548. Nothing is checked, so `at +
// 3` has to lie within `d`. The first byte is widened before the shift because 24 places would
// overflow a signed int for values from 128 up.
std::uint32_t be32(const core::Bytes& d, std::size_t at) {
    return (std::uint32_t(d[at]) << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// `font` (a single font) as a one-face collection: the collection's header,
// the face's directory with the font's records (their offsets moved) and
// `extra` more, each naming the whole collection, then the font whole.
std::string as_collection(const std::string& font, unsigned extra) {
    const core::Bytes bytes(font.begin(), font.end());
    const unsigned tables = (unsigned(bytes[4]) << 8) | bytes[5];
    // Where the font begins: 16 bytes of collection header, 12 of directory header, 16 for each
    // record. With 20 tables and 200 extra that is 28 + 16 * 220 = 3548.
    const std::uint32_t font_at = 16 + 12 + 16 * (tables + extra);
    const auto size = static_cast<std::uint32_t>(font_at + font.size());
    std::string out = "ttcf";
    put_be32(out, 0x00010000);
    put_be32(out, 1);
    put_be32(out, 16);
    out.append(font, 0, 4);
    // The new count, high byte first; the rest of the directory header is taken over from the
    // font.
    out.push_back(static_cast<char>((tables + extra) >> 8));
    out.push_back(static_cast<char>(tables + extra));
    out.append(font, 6, 6);
    for (unsigned k = 0; k < tables; ++k) {
        // Tag and checksum stay. Offsets in a collection count from the start of the whole file,
        // so each one grows by `font_at`; the length stays.
        out.append(font, 12 + 16 * k, 8);
        put_be32(out, font_at + be32(bytes, 12 + 16 * k + 8));
        put_be32(out, be32(bytes, 12 + 16 * k + 12));
    }
    for (unsigned k = 0; k < extra; ++k) {
        // Four characters, as a tag must have: `x100` to `x999`, starting over after 900. With 200
        // extra, `x100` to `x299`, none repeats.
        out += "x" + std::to_string(100 + k % 900);
        // Checksum 0, offset 0 and the full size: the record covers the collection from its first
        // byte to its last.
        put_be32(out, 0);
        put_be32(out, 0);
        put_be32(out, size);
    }
    return out + font;
}

// Member order counts: `user_fonts` calls private_fonts() and so sets the environment before the
// database with its fontconfig source is made, and the registry and the `tasks` pool exist before
// the dispatcher built on them. Each test gets a database of its own.
struct SystemFonts : ::testing::Test {
    fs::path user_fonts = private_fonts().user_fonts;
    core::TaskPool blocking{{.name = "blocking"}};
    core::TaskPool tasks{{.name = "task"}};
    std::shared_ptr<fonts::Database> database =
        std::make_shared<fonts::Database>(fonts::fontconfig_source());
    ipc::Registry registry;
    ipc::Dispatcher dispatcher{registry, tasks};
    SystemFonts() { fonts::register_commands(registry, {blocking, database}); }

    ipc::Answer call(const std::string& name, core::Json args) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(args);
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
    bool listed(const core::Json& groups, const std::string& name) {
        for (const auto& group : groups)
            for (const auto& n : group)
                if (n == name) return true;
        return false;
    }
};

TEST_F(SystemFonts, KoreanNamesFirstThenTheFamilysOwn) {
    auto groups = call("system_font_families", {{"refresh", false}});
    ASSERT_FALSE(groups.is_error()) << groups.json;
    // Without this flag the test would pass with no NanumGothic in the list at all.
    bool found = false;
    for (const auto& group : groups.json) {
        if (group.back() != "NanumGothic") continue;
        found = true;
        EXPECT_EQ(group.front(), "나눔고딕");
    }
    EXPECT_TRUE(found) << groups.json;
}

TEST_F(SystemFonts, FaceByNameInAnyCaseReadsBackAsThatFace) {
    auto face = call("local_font_face", {{"name", "NANUMGOTHIC"}, {"bold", false}});
    ASSERT_EQ(face.kind, ipc::Answer::Kind::raw) << face.json;
    testing_support::TempDir dir;
    testing_support::write_file(dir / "face.ttf",
                                std::string(face.bytes.begin(), face.bytes.end()));
    EXPECT_EQ(testing_support::shell_output("fc-scan --format '%{family[0]}|%{weight}' " +
                                            (dir / "face.ttf").string()),
              "NanumGothic|80");
    auto bold = call("local_font_face", {{"name", "나눔고딕"}, {"bold", true}});
    testing_support::write_file(dir / "bold.ttf",
                                std::string(bold.bytes.begin(), bold.bytes.end()));
    // Bold (600) and ExtraBold (800) are as near 700: the first in the
    // catalogue's order wins.
    EXPECT_EQ(
        std::string(bold.bytes.begin(), bold.bytes.end()),
        testing_support::shell_output("cat /usr/share/fonts/truetype/nanum/NanumGothicBold.ttf"));
    // An unknown family answers with no bytes and is not an error. The trailing space in the
    // second name must not be trimmed away.
    for (auto args : {core::Json{{"name", "No Such Family"}, {"bold", false}},
                      core::Json{{"name", "NanumGothic "}, {"bold", false}}}) {
        auto none = call("local_font_face", args);
        EXPECT_EQ(none.kind, ipc::Answer::Kind::raw);
        EXPECT_TRUE(none.bytes.empty()) << args;
    }
    // Missing or wrongly typed arguments are errors, unlike a name that matches nothing.
    EXPECT_TRUE(call("local_font_face", {{"name", "NanumGothic"}}).is_error());
    EXPECT_TRUE(call("system_font_families", {{"refresh", "yes"}}).is_error());
}

TEST_F(SystemFonts, AFaceCutFromACollectionStandsAlone) {
    const fs::path collection = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    auto file = testing_support::shell_output("cat " + collection.string());
    core::Bytes data(file.begin(), file.end());
    ASSERT_GT(data.size(), 1000u);
    const unsigned index = 2;
    auto cut = fonts::single_face(data, index);
    ASSERT_TRUE(cut);
    // The collection header is 12 bytes, then 4 for each face's offset: for index 2 the offset is
    // read at 12 + 8 = 20.
    const std::size_t source = be32(data, 12 + 4 * index);
    const unsigned tables = (unsigned((*cut)[4]) << 8) | (*cut)[5];
    ASSERT_GT(tables, 5u);
    for (unsigned k = 0; k < tables; ++k) {
        const std::size_t record = 12 + 16 * k;
        const std::uint32_t offset = be32(*cut, record + 8);
        const std::uint32_t length = be32(*cut, record + 12);
        EXPECT_EQ(offset % 4, 0u);
        // Record k of the cut face is held against record k of the source, so single_face has to
        // keep the records' order. The source offset already counts from the start of the
        // collection.
        const std::uint32_t original = be32(data, source + record + 8);
        ASSERT_LE(std::size_t(offset) + length, cut->size());
        EXPECT_TRUE(std::equal(cut->begin() + offset, cut->begin() + offset + length,
                               data.begin() + original))
            << k;
    }
    testing_support::TempDir dir;
    testing_support::write_file(dir / "face.otf", std::string(cut->begin(), cut->end()));
    // fontconfig reads the cut file as the collection's face of that index.
    auto faces = testing_support::shell_output(
        "fc-scan --format '%{index}|%{family[0]}|%{weight}\\n' " + collection.string());
    // The newline in front keeps `2|` from matching inside `12|`; in return, the wanted line must
    // not be the first one.
    auto at = faces.find("\n" + std::to_string(index) + "|");
    ASSERT_NE(at, std::string::npos) << faces;
    // Starts after that newline and runs through the next one: for newlines at 10 and 40 it takes
    // 30 characters, 11 to 40. The closing newline is wanted, as the format below prints one too.
    std::string face_line = faces.substr(at + 1, faces.find('\n', at + 1) - at);
    EXPECT_EQ(
        testing_support::shell_output("fc-scan --format '%{index}|%{family[0]}|%{weight}\\n' " +
                                      (dir / "face.otf").string()),
        "0" + face_line.substr(face_line.find('|')));
}

// A face costs no more than its file however its records overlap. DejaVu
// Sans wrapped as a one-face collection with 200 more records, each naming
// the whole file, would otherwise be a face 200 times the file's size.
TEST_F(SystemFonts, AFaceWhoseRecordsOverlapCostsNoMoreThanItsFile) {
    const std::string font =
        testing_support::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const core::Bytes original(font.begin(), font.end());
    ASSERT_GT(original.size(), 100000u);
    // Served from the user's folder, as any font the user installs.
    auto serve = [&](const std::string& name, const std::string& file) {
        testing_support::write_file(user_fonts / name, file);
        // The refresh brings in the file just written; the check makes sure that the measured face
        // comes from it and not from another font.
        const fonts::Face* chosen = fonts::choose_face(*database->get(true), "DejaVu Sans", false);
        EXPECT_TRUE(chosen && chosen->path == user_fonts / name);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        const std::uint64_t before = testing_support::memory_figure("VmRSS:");
        auto face = call("local_font_face", {{"name", "DejaVu Sans"}, {"bold", false}});
        // Copying 200 whole files would pass this limit: a font of 750,000 bytes would come to
        // about 150 MB against 64 MiB.
        EXPECT_LT(testing_support::memory_figure("VmHWM:") - before, 64u << 20) << name;
        // Removed before the next call, which serves the same family name from another file.
        fs::remove(user_fonts / name);
        EXPECT_EQ(face.kind, ipc::Answer::Kind::raw) << face.json;
        return face.bytes;
    };

    const std::string overlapping = as_collection(font, 200);
    const core::Bytes refused = serve("overlapping.ttc", overlapping);
    // Both outcomes are accepted: no face at all, or one no larger than the file it came from.
    EXPECT_TRUE(refused.empty() || refused.size() <= overlapping.size()) << refused.size();

    // Wrapped honestly, every table comes back as it was.
    const core::Bytes whole = serve("honest.ttc", as_collection(font, 0));
    const unsigned tables = (unsigned(original[4]) << 8) | original[5];
    ASSERT_GT(whole.size(), 12 + 16 * tables);
    ASSERT_EQ((unsigned(whole[4]) << 8) | whole[5], tables);
    for (unsigned k = 0; k < tables; ++k) {
        const std::size_t record = 12 + 16 * k;
        // Eight bytes are the tag and the checksum; the offset may differ, so the table's content
        // is compared through it below.
        EXPECT_TRUE(std::equal(whole.begin() + record, whole.begin() + record + 8,
                               original.begin() + record))
            << k;
        const std::uint32_t offset = be32(whole, record + 8);
        const std::uint32_t length = be32(whole, record + 12);
        EXPECT_EQ(length, be32(original, record + 12)) << k;
        EXPECT_EQ(offset % 4, 0u) << k;
        ASSERT_LE(std::size_t(offset) + length, whole.size()) << k;
        EXPECT_TRUE(std::equal(whole.begin() + offset, whole.begin() + offset + length,
                               original.begin() + be32(original, record + 8)))
            << k;
    }
}

TEST_F(SystemFonts, AFontCopiedInShowsOnlyAfterARefresh) {
    // Fills the catalogue before the copy. The assertion also relies on the other tests having
    // removed their DejaVu files.
    auto before = call("system_font_families", {{"refresh", false}});
    ASSERT_FALSE(listed(before.json, "DejaVu Sans"));
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", user_fonts / "DejaVuSans.ttf",
                  fs::copy_options::overwrite_existing);
    EXPECT_FALSE(listed(call("system_font_families", {{"refresh", false}}).json, "DejaVu Sans"));
    EXPECT_TRUE(call("local_font_face", {{"name", "dejavu sans"}, {"bold", false}}).bytes.empty());
    // The refresh replaces the catalogue that local_font_face searches as well, so the call after
    // it finds the font without asking for a refresh.
    EXPECT_TRUE(listed(call("system_font_families", {{"refresh", true}}).json, "DejaVu Sans"));
    EXPECT_FALSE(call("local_font_face", {{"name", "dejavu sans"}, {"bold", false}}).bytes.empty());
    fs::remove(user_fonts / "DejaVuSans.ttf");
}

}  // namespace
