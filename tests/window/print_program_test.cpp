// Page capture and the print panel in the real window program on a desktop
// of the test's own: a captured rectangle renders as the page's pixels, and
// print_pdf answers only once the user has closed the panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop.hpp"
#include "window/page.hpp"
#include "window/program.hpp"

namespace {

using namespace std::chrono_literals;
using core::Json;
using testing_support::TempDir;
using window_testing::eventually;
using window_testing::page_value;
using window_testing::Program;
using window_testing::Session;
namespace fs = std::filesystem;

// Coloured blocks over the stand-in page, at document coordinates: red
// from x 0 to 60, blue from 60 to 260, both from y 0 to 100; green from
// (0, 3000) to (100, 3100), far below the first screen.
constexpr const char* kBlocks = R"(
    for (const [left, top, width, colour] of [[0, 0, 60, 'rgb(255,0,0)'],
                                              [60, 0, 200, 'rgb(0,0,255)'],
                                              [0, 3000, 100, 'rgb(0,255,0)']]) {
      const block = document.createElement('div');
      block.style.cssText = `position:absolute;left:${left}px;top:${top}px;width:${width}px;` +
        `height:100px;background:${colour};z-index:1000`;
      document.body.append(block);
    }
    window.scrollTo(0, 0);
    // The captured PDF's bytes as base64.
    window.toBase64 = (buffer) => {
      let text = '';
      for (const b of new Uint8Array(buffer)) text += String.fromCharCode(b);
      return btoa(text);
    };
    // A print frame of two captured pages, packed as the page packs its own.
    window.printFrame = async (title, boxes = [{x: 0, y: 0, width: 60, height: 100},
                                               {x: 60, y: 0, width: 200, height: 100}]) => {
      const pages = [];
      for (const box of boxes)
        pages.push([box, new Uint8Array(await __sorrel.invoke('capture_pdf_page', box))]);
      return standin.packPrintFrame(title, pages);
    };
    return true;)";

// A long document of its own: 36 sheets in normal flow, 1000 px tall with
// 200 px between them (over 43,000 px in all), each holding its own words
// at its top and bottom, a word beside it on the right and one in the gap
// below it. Words are letters only: the words of sheet k end in tag(k).
constexpr const char* kSheets = R"(
    window.tag = (k) => String.fromCharCode(97 + Math.floor(k / 26), 97 + k % 26);
    const sheets = document.createElement('div');
    sheets.style.cssText = 'padding-top: 30px';
    for (let k = 0; k < 36; k++) {
      const sheet = document.createElement('div');
      sheet.className = 'sheet';
      sheet.style.cssText = 'position:relative;width:400px;height:1000px;margin-left:40px;' +
        'border:2px solid black;box-sizing:border-box;background:white;' +
        'font:20px DejaVu Sans;padding:40px 50px';
      sheet.innerHTML = `<p style="margin:0">head${tag(k)}</p>` +
        `<p style="margin:790px 0 0 100px">foot${tag(k)}</p>` +
        `<span style="position:absolute;left:420px;top:40px">side${tag(k)}</span>`;
      const gap = document.createElement('div');
      gap.style.cssText = 'height:200px;font:20px DejaVu Sans;margin:0 0 0 60px';
      gap.textContent = `gap${tag(k)}`;
      sheets.append(sheet, gap);
    }
    document.body.append(sheets);
    // Sheet k's box and its head word's box, in document coordinates.
    window.sheetBoxes = (k) => [document.querySelectorAll('.sheet')[k],
                                document.querySelectorAll('.sheet')[k].firstChild].map((e) => {
      const r = e.getBoundingClientRect();
      return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height};
    });
    return true;)";

std::string decode_base64(const std::string& text) {
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
        auto d = digits.find(c);
        if (d == std::string::npos) continue;
        value = (value << 6) | static_cast<int>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

// A binary PPM (P6) read into width, height and RGB bytes.
struct Image {
    int width = 0, height = 0;
    std::string rgb;
    std::array<int, 3> at(int x, int y) const {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
        return {p[0], p[1], p[2]};
    }
};

Image read_ppm(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    Image image;
    in >> magic >> image.width >> image.height >> max;
    in.get();
    image.rgb.assign(std::istreambuf_iterator<char>(in), {});
    return image;
}

// The desktop's list of recently used files at `list` holding one entry of
// another program's, for `uri`, added a minute ago (GTK drops entries older
// than its age limit when it writes the list).
void list_their_file(const fs::path& list, const std::string& uri) {
    const std::string now = [] {
        const std::time_t t = std::time(nullptr) - 60;
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
        return std::string(text);
    }();
    fs::create_directories(list.parent_path());
    std::ofstream(list) << R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href=")" << uri
                        << R"(" added=")" << now << R"(" modified=")" << now << R"(" visited=")"
                        << now << R"(">
    <info><metadata owner="http://freedesktop.org">
      <mime:mime-type type="application/x-hwp"/>
      <bookmark:applications>
        <bookmark:application name="Other" exec="&apos;other %u&apos;" modified=")"
                        << now << R"(" count="1"/>
      </bookmark:applications>
    </metadata></info>
  </bookmark>
</xbel>
)";
}

class PrintProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(program.page_ready()) << program.log();
        window_testing::XClient x(session.x.display());
        ASSERT_TRUE(eventually([&] {
            auto w = x.find("벨록 에디터");
            return w && x.viewable(*w);
        }));
        ASSERT_EQ(page_value(program, kBlocks), Json(true));
    }
    void xdotool(const std::vector<std::string>& args) {
        auto r = testing_support::run_process("/usr/bin/xdotool", args, "", 30s,
                                              {"DISPLAY=" + session.x.display()});
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    std::optional<unsigned long> panel() {
        window_testing::XClient x(session.x.display());
        auto w = x.find("Print");
        if (w && x.viewable(*w)) return w;
        return std::nullopt;
    }

    // The page scrolled to `scroll_y`, the capture of `box` rendered at
    // one pixel per point; the PDF stays in `shots` as "page.pdf".
    Image captured(int scroll_y, const std::string& box) {
        auto encoded =
            page_value(program, "scrollTo(0, " + std::to_string(scroll_y) + ");" +
                                    "await new Promise((r) => requestAnimationFrame(r));" +
                                    "return toBase64(await __sorrel.invoke(" +
                                    "'capture_pdf_page', " + box + "));");
        if (!encoded.is_string()) return {};
        testing_support::write_file(shots / "page.pdf", decode_base64(encoded.get<std::string>()));
        testing_support::shell_output("pdftoppm -r 72 " + (shots / "page.pdf").string() + " " +
                                      (shots / "shot").string());
        return read_ppm(shots / "shot-1.ppm");
    }

    TempDir shots;
    TempDir home;
    Session session{home.path()};
    // Started in the home folder, where the file printer writes by default.
    Program program{session, {.cwd = home.path()}};
};

TEST_F(PrintProgram, ACapturedRectangleIsThePagesPixels) {
    auto encoded = page_value(program, R"(
        return toBase64(await __sorrel.invoke('capture_pdf_page',
                                             {x: 10.5, y: 20.2, width: 100.1, height: 50}));)");
    ASSERT_TRUE(encoded.is_string()) << encoded;
    TempDir dir;
    testing_support::write_file(dir / "page.pdf", decode_base64(encoded.get<std::string>()));
    auto info = testing_support::shell_output("pdfinfo " + (dir / "page.pdf").string());
    auto field = [&](const std::string& key) {
        auto at = info.find(key);
        if (at == std::string::npos) return std::string();
        auto from = info.find_first_not_of(' ', at + key.size());
        return info.substr(from, info.find('\n', from) - from);
    };
    EXPECT_EQ(field("Pages:"), "1") << info;
    EXPECT_EQ(field("Page size:"), "101 x 50 pts") << info;
    testing_support::shell_output("pdftoppm -r 72 " + (dir / "page.pdf").string() + " " +
                                  (dir / "shot").string());
    Image image = read_ppm(dir / "shot-1.ppm");
    ASSERT_EQ(image.width, 101);
    ASSERT_EQ(image.height, 50);
    // Document x 10 to 59 is red, 60 to 110 blue: the rounded rectangle
    // starts at x 10.
    // (The renderer blends the one column at the edge between them.)
    auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(a[i] - b[i]) > 16) return false;
        return true;
    };
    for (auto [x, y] : {std::pair{0, 0}, {48, 49}, {25, 10}})
        EXPECT_TRUE(near(image.at(x, y), {255, 0, 0})) << x << "," << y;
    for (auto [x, y] : {std::pair{51, 0}, {100, 49}, {75, 25}})
        EXPECT_TRUE(near(image.at(x, y), {0, 0, 255})) << x << "," << y;
}

// A line in a TrueType font reads back from its capture as the screen
// shows it. NanumGothic's cmap maps the control characters to its space
// glyph as well, and the printed page named the lowest of them for it.
TEST_F(PrintProgram, ALineInNanumGothicReadsBackWithItsSpacesAndPunctuation) {
    const std::string line = "국민의 삶, 안녕하세요. 시간: 10:30 — 끝!";
    const Json box = page_value(program, R"(
        const line = document.createElement('div');
        line.lang = 'ko';
        line.style.cssText = 'position:absolute;left:10px;top:200px;white-space:nowrap;' +
          'font:20px NanumGothic;background:white;z-index:1000';
        line.textContent = ')" + line + R"(';
        document.body.append(line);
        const r = line.getBoundingClientRect();
        return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height};)");
    ASSERT_TRUE(box.is_object()) << box;
    captured(0, core::dump_json(box));
    const fs::path pdf = shots / "page.pdf";
    auto fonts = testing_support::shell_output("pdffonts " + pdf.string());
    ASSERT_NE(fonts.find("NanumGothic"), std::string::npos) << fonts;
    std::string text = testing_support::shell_output("pdftotext " + pdf.string() + " -");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
    EXPECT_EQ(text, line);
}

// GTK's file printer puts every file it writes into the desktop's list of
// recently used files, which every program of the user shares: a capture's
// passing temporary file must not stay there (a long print would add one
// entry per page), and what other programs listed must stay. The temporary
// folder is named by the environment as the user wrote it, so it may end
// in separators.
TEST_F(PrintProgram, CapturesStayOutOfTheDesktopsRecentFilesAndTheirsStays) {
    const std::string theirs = "file:///srv/letters/their-letter.hwp";
    const fs::path recent = home / "data/recently-used.xbel";
    list_their_file(recent, theirs);
    // One program of the session at a time, each with its own spelling.
    program.process().signal(SIGKILL);
    ASSERT_TRUE(program.process().wait(30s));
    TempDir temporary;
    const std::string folder = temporary.path().string();
    for (const std::string& spelled : {folder, folder + "/", folder + "//"}) {
        Program spelled_program(session, {.cwd = home.path(), .env = {"TMPDIR=" + spelled}});
        ASSERT_TRUE(spelled_program.page_ready()) << spelled << ": " << spelled_program.log();
        for (int round = 0; round < 2; ++round) {
            auto captured = page_value(spelled_program, R"(
                return (await __sorrel.invoke('capture_pdf_page',
                                              {x: 0, y: 0, width: 40, height: 30})).byteLength;)");
            ASSERT_TRUE(captured.is_number()) << spelled << ": " << captured;
        }
        // GTK writes its list a quarter of a second after an entry comes in.
        std::this_thread::sleep_for(2s);
        const std::string listed = testing_support::read_file(recent);
        EXPECT_EQ(listed.find("sorrel-capture"), std::string::npos) << spelled << ": " << listed;
        EXPECT_NE(listed.find(theirs), std::string::npos) << spelled << ": " << listed;
    }
}

// However soon after a capture the program ends, its entry is not in the
// list's file: killed at once, or the moment the list's file changes (an
// entry GTK holds goes out with its next write of the list, a quarter of a
// second on), with the machine busy beside it.
TEST(PrintProgramEnding, ACaptureNeverReachesTheRecentFilesWhenTheProgramIsKilled) {
    TempDir home;
    Session session(home.path());
    const std::string theirs = "file:///srv/letters/their-letter.hwp";
    const fs::path recent = home / "data/recently-used.xbel";
    list_their_file(recent, theirs);
    std::vector<window_testing::Child> busy;
    for (int i = 0; i < 4; ++i)
        busy.emplace_back(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                          std::vector<std::string>{}, fs::path(), fs::path());
    for (int round = 0; round < 20; ++round) {
        const std::string before = testing_support::read_file(recent);
        Program program(session, {.cwd = home.path()});
        ASSERT_TRUE(program.page_ready()) << program.log();
        window_testing::XClient x(session.x.display());
        ASSERT_TRUE(eventually([&] {
            auto w = x.find("벨록 에디터");
            return w && x.viewable(*w);
        }));
        auto captured = page_value(program, R"(
            return (await __sorrel.invoke('capture_pdf_page',
                                          {x: 0, y: 0, width: 40, height: 30})).byteLength;)");
        ASSERT_TRUE(captured.is_number()) << round << ": " << captured;
        // A program that takes no entry never writes the list: then the wait
        // runs out, and the kill comes later than at once.
        if (round % 2 == 1)
            eventually([&] { return testing_support::read_file(recent) != before; }, 2s);
        program.process().signal(SIGKILL);
        ASSERT_TRUE(program.process().wait(30s)) << round;
        const std::string listed = testing_support::read_file(recent);
        EXPECT_EQ(listed.find("sorrel-capture"), std::string::npos) << round << ": " << listed;
        // Not even rewritten: their entry stays as it was.
        EXPECT_EQ(listed, before) << round;
    }
}

TEST_F(PrintProgram, ARectangleFarDownIsCapturedWhereverThePageIsScrolled) {
    for (int scroll_y : {0, 2950}) {
        Image image = captured(scroll_y, "{x: 5, y: 3010, width: 40, height: 30}");
        ASSERT_EQ(image.width, 40) << scroll_y;
        ASSERT_EQ(image.height, 30) << scroll_y;
        for (auto [x, y] : {std::pair{0, 0}, {39, 29}, {20, 15}})
            EXPECT_EQ(image.at(x, y), (std::array<int, 3>{0, 255, 0}))
                << scroll_y << ": " << x << "," << y;
    }
}

// A document wider than the view is not printed (the print would shrink it
// to the paper): its captures are pictures, at twice the screen's
// resolution, and the page looks as before once they are taken.
TEST_F(PrintProgram, AWideDocumentIsCapturedAsPicturesAtTwiceTheScreensResolution) {
    ASSERT_EQ(page_value(program, R"(
        const wide = document.createElement('div');
        wide.style.cssText = 'position:absolute;left:0;top:200px;width:5000px;height:10px';
        document.body.append(wide);
        return document.documentElement.scrollWidth > document.documentElement.clientWidth;)"),
              Json(true));
    using Colour = std::array<int, 3>;
    const Colour red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0};
    struct Case {
        int scroll_y;
        const char* box;
        int width, height;
        std::vector<std::tuple<int, int, Colour>> samples;
    } cases[] = {
        // Document x 10 to 59 is red, 60 to 110 blue.
        {0,
         "{x: 10.5, y: 20.2, width: 100.1, height: 50}",
         101,
         50,
         {{0, 0, red}, {48, 49, red}, {51, 0, blue}, {100, 49, blue}}},
        // Far below the first screen, whichever part is in view.
        {0,
         "{x: 5, y: 3010, width: 40, height: 30}",
         40,
         30,
         {{0, 0, green}, {39, 29, green}, {20, 15, green}}},
        {2950, "{x: 5, y: 3010, width: 40, height: 30}", 40, 30, {{0, 0, green}, {39, 29, green}}},
    };
    auto near = [](Colour a, Colour b) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(a[i] - b[i]) > 16) return false;
        return true;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " at " + std::to_string(c.scroll_y));
        // (The document's end may stop the scroll short.)
        const Json scrolled =
            page_value(program, "scrollTo(0, " + std::to_string(c.scroll_y) + "); return scrollY;");
        Image image = captured(c.scroll_y, c.box);
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        for (auto [x, y, colour] : c.samples)
            EXPECT_TRUE(near(image.at(x, y), colour)) << x << "," << y;
        // Every picture has at least 144 pixels to the inch: twice the
        // screen's 72 (the test desktop's device scale is 1).
        auto list =
            testing_support::shell_output("pdfimages -list " + (shots / "page.pdf").string());
        std::istringstream lines(list);
        std::string line;
        int pictures = 0;
        for (int n = 0; std::getline(lines, line); ++n) {
            if (n < 2) continue;
            std::istringstream fields(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            ASSERT_GE(f.size(), 14u) << line;
            EXPECT_GE(std::stod(f[12]), 143.5) << line;
            EXPECT_GE(std::stod(f[13]), 143.5) << line;
            ++pictures;
        }
        EXPECT_GE(pictures, 1) << list;
        EXPECT_EQ(page_value(program,
                             "return [scrollY, getComputedStyle("
                             "document.documentElement).transform];"),
                  (Json{scrolled, "none"}));
    }
}

// Pages and rectangles a capture must survive, on both roads: whatever it
// is asked, it answers a PDF that qpdf accepts or the failure text, the
// page is drawn and scrolled as before, and the program goes on capturing.
// What reaches past the document's end is cut there; what is still larger
// than PDF's largest page (14,400 units) is refused.
TEST_F(PrintProgram, HostileCapturesAnswerAndLeaveThePageAsItWas) {
    enum class Expect { either, document_part, failure };
    struct Box {
        double x, y, width, height;
    };
    const std::string tall =
        "const tall = document.createElement('div'); tall.id = 'tall';"
        "tall.style.cssText = 'position:absolute;left:0;top:0;width:10px;height:20000px';"
        "document.body.append(tall);";
    struct Case {
        const char* what;
        std::string setup;   // run before asking; `i` counts the repetitions
        std::string during;  // run right after asking
        std::string teardown;
        Box box;
        int repeat;
        Expect expect;
        // Whether the document, as the page leaves it, is wider than the view
        // (its captures drawn in pictures) or not (printed); and whether it
        // keeps its scroll position (one that loses its content does not).
        std::vector<bool> wide = {false, true};
        bool keeps_scroll = true;
    } cases[] = {
        // The print of a page that prints to nothing fails.
        {"an empty document",
         "window.kept = [...document.body.childNodes]; document.body.innerHTML = '';",
         "",
         "document.body.append(...kept);",
         {0, 0, 100, 100},
         10,
         Expect::either,
         {false},
         false},
        {"the document removed while it is captured",
         "window.root = document.documentElement;",
         "await new Promise((r) => setTimeout(r, (i % 5) * 30)); root.remove();",
         "document.append(root);",
         {0, 0, 100, 100},
         10,
         Expect::either,
         {false},
         false},
        {"a huge rectangle", "", "", "", {0, 0, 1e9, 1e9}, 1, Expect::document_part},
        {"1e300 wide", "", "", "", {0, 20, 1e300, 50}, 1, Expect::document_part},
        {"far before the document", "", "", "", {-1e300, 0, 100, 100}, 1, Expect::failure},
        {"taller than the largest page within the document",
         tall,
         "",
         "document.getElementById('tall').remove();",
         {0, 0, 100, 1e9},
         1,
         Expect::failure},
    };
    // Only a little wider than the view, so the whole document, to which a
    // huge rectangle is cut, takes few pictures.
    const std::string widen =
        "const wide = document.createElement('div'); wide.id = 'wide';"
        "wide.style.cssText = 'position:absolute;left:0;top:200px;"
        "width:calc(100vw + 300px);height:10px';"
        "document.body.append(wide);";
    for (const auto& c : cases) {
        for (bool wide : c.wide) {
            for (int i = 0; i < c.repeat; ++i) {
                SCOPED_TRACE(std::string(c.what) + (wide ? ", wide" : ", narrow") + " #" +
                             std::to_string(i));
                const std::string box = core::dump_json(Json{{"x", c.box.x},
                                                             {"y", c.box.y},
                                                             {"width", c.box.width},
                                                             {"height", c.box.height}});
                // Scrolled a little, so a scroll left behind shows.
                const Json before = page_value(
                    program, (wide ? widen : "") +
                                 "scrollTo(0, 40); const root = document.documentElement;"
                                 "return [scrollX, scrollY, getComputedStyle(root).transform,"
                                 " root.scrollWidth > root.clientWidth];");
                ASSERT_EQ(before[3], Json(wide));
                const Json answer = page_value(
                    program, "const i = " + std::to_string(i) + ";" + c.setup +
                                 "const extent = [document.documentElement.scrollWidth,"
                                 " document.documentElement.scrollHeight];"
                                 "const asked = __sorrel.invoke('capture_pdf_page', " +
                                 box + ");" + c.during +
                                 "let answer; try { answer = {pdf: toBase64(await asked)}; }"
                                 " catch (e) { answer = {error: e}; }" +
                                 c.teardown + "answer.extent = extent; return answer;");
                ASSERT_TRUE(program.process().running()) << program.log();
                ASSERT_TRUE(answer.is_object()) << answer;
                if (answer.contains("error")) {
                    EXPECT_NE(c.expect, Expect::document_part) << answer;
                    EXPECT_EQ(answer["error"], "쪽을 PDF로 그리지 못했습니다");
                } else {
                    EXPECT_NE(c.expect, Expect::failure);
                    const fs::path pdf = shots / "hostile.pdf";
                    testing_support::write_file(pdf,
                                                decode_base64(answer["pdf"].get<std::string>()));
                    const std::string checked =
                        testing_support::shell_output("qpdf --check " + pdf.string() + " 2>&1");
                    EXPECT_NE(checked.find("No syntax or stream encoding errors"),
                              std::string::npos)
                        << checked;
                    if (c.expect == Expect::document_part) {
                        // Its top-left corner where it was asked, cut at
                        // the document's end.
                        const std::string size =
                            std::to_string(std::llround(std::min(
                                c.box.width, answer["extent"][0].get<double>() - c.box.x))) +
                            " x " +
                            std::to_string(std::llround(std::min(
                                c.box.height, answer["extent"][1].get<double>() - c.box.y))) +
                            " pts";
                        const std::string info =
                            testing_support::shell_output("pdfinfo " + pdf.string());
                        EXPECT_NE(info.find("Page size:       " + size), std::string::npos)
                            << size << "\n"
                            << info;
                    }
                }
                const Json after = page_value(
                    program,
                    "const now = [scrollX, scrollY, getComputedStyle(document.documentElement)"
                    ".transform]; document.getElementById('wide')?.remove(); return now;");
                EXPECT_EQ(after[2], before[2]);
                if (c.keeps_scroll) {
                    EXPECT_EQ(after, (Json{before[0], before[1], before[2]}));
                }
            }
        }
    }
    // An ordinary capture still draws what it did.
    Image image = captured(0, "{x: 10.5, y: 20.2, width: 100.1, height: 50}");
    ASSERT_EQ(image.width, 101);
    ASSERT_EQ(image.height, 50);
    EXPECT_EQ(image.at(25, 10), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(image.at(75, 25), (std::array<int, 3>{0, 0, 255}));
}

// A capture under way when the window closes never finishes: what it wrote
// goes with the program all the same.
TEST(PrintProgramQuit, ClosingTheWindowDuringACaptureLeavesNoCaptureFolder) {
    TempDir home, temporary;
    Session session{home.path()};
    Program program{session, {.cwd = home.path(), .env = {"TMPDIR=" + temporary.path().string()}}};
    ASSERT_TRUE(program.page_ready()) << program.log();
    window_testing::XClient x(session.x.display());
    std::optional<unsigned long> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find("벨록 에디터")).has_value(); }));
    auto capture_folders = [&] {
        int found = 0;
        for (const auto& entry : fs::directory_iterator(temporary.path()))
            found += entry.path().filename().string().starts_with("sorrel-capture-");
        return found;
    };
    // Captures one after another, so one is always under way.
    ASSERT_EQ(page_value(program, R"(
        (async () => {
          for (;;) await __sorrel.invoke('capture_pdf_page', {x: 0, y: 0, width: 300, height: 200});
        })();
        return true;)"),
              Json(true));
    ASSERT_TRUE(eventually([&] { return capture_folders() > 0; })) << program.log();
    x.request_close(*window);
    EXPECT_EQ(program.process().wait(30s), 0) << program.log();
    EXPECT_EQ(capture_folders(), 0);
}

TEST_F(PrintProgram, CancellingThePanelAnswersNullOnlyWhenItHasClosed) {
    ASSERT_EQ(page_value(program, R"(
        window.printed = undefined;
        const frame = await printFrame('보고서');
        __sorrel.invoke('print_pdf', frame).then((value) => { window.printed = {value}; },
                                                 (error) => { window.printed = {error}; });
        return true;)"),
              Json(true));
    std::optional<unsigned long> shown;
    ASSERT_TRUE(eventually([&] { return (shown = panel()).has_value(); }, 30s)) << program.log();
    // The panel stays up with nothing answered while the user looks at it.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(page_value(program, "return window.printed === undefined;").get<bool>());
    xdotool({"windowfocus", "--sync", std::to_string(*shown)});
    xdotool({"key", "--window", std::to_string(*shown), "Escape"});
    Json printed;
    ASSERT_TRUE(eventually([&] {
        printed = page_value(program, "return window.printed ?? null;");
        return !printed.is_null();
    })) << program.log();
    EXPECT_EQ(printed, (Json{{"value", nullptr}}));
    EXPECT_FALSE(panel().has_value());
}

TEST_F(PrintProgram, ThePrintToFilePrinterWritesEveryPage) {
    ASSERT_EQ(page_value(program, R"(
        window.printed = undefined;
        const frame = await printFrame('');
        __sorrel.invoke('print_pdf', frame).then((value) => { window.printed = {value}; },
                                                 (error) => { window.printed = {error}; });
        return true;)"),
              Json(true));
    std::optional<unsigned long> shown;
    ASSERT_TRUE(eventually([&] { return (shown = panel()).has_value(); }, 30s)) << program.log();
    // The file printer is the only one listed; it shows once the panel has
    // asked its print backends. Activating its row prints to its default
    // file, "output.pdf" under the home folder.
    const std::string panel_id = std::to_string(*shown);
    Json printed;
    ASSERT_TRUE(eventually(
        [&] {
            if (panel()) {
                xdotool({"mousemove", "--window", panel_id, "82", "87"});
                xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
            }
            printed = page_value(program, "return window.printed ?? null;");
            return !printed.is_null();
        },
        30s))
        << program.log();
    EXPECT_EQ(printed, (Json{{"value", nullptr}}));
    EXPECT_FALSE(panel().has_value());
    fs::path output;
    ASSERT_TRUE(eventually([&] {
        for (const auto& entry : fs::recursive_directory_iterator(home.path()))
            if (entry.path().filename() == "output.pdf") output = entry.path();
        return !output.empty() &&
               testing_support::shell_output("pdfinfo " + output.string()).find("Pages:") !=
                   std::string::npos;
    })) << output;
    auto info = testing_support::shell_output("pdfinfo " + output.string());
    auto at = info.find("Pages:");
    EXPECT_EQ(std::stoi(info.substr(at + 6)), 2) << info;
}

// The words pdftotext finds on page `page` of `pdf` with their boxes.
struct Word {
    std::string text;
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

std::vector<Word> words(const fs::path& pdf, int page = 1) {
    auto out = testing_support::shell_output("pdftotext -bbox -f " + std::to_string(page) + " -l " +
                                             std::to_string(page) + " " + pdf.string() + " -");
    std::vector<Word> found;
    for (std::size_t at = 0; (at = out.find("<word ", at)) != std::string::npos;) {
        Word w;
        auto number = [&](const char* key) {
            auto from = out.find(key, at) + std::strlen(key);
            return std::stod(out.substr(from));
        };
        w.x_min = number("xMin=\"");
        w.y_min = number("yMin=\"");
        w.x_max = number("xMax=\"");
        w.y_max = number("yMax=\"");
        auto open = out.find('>', at) + 1;
        w.text = out.substr(open, out.find('<', open) - open);
        found.push_back(w);
        at = open;
    }
    return found;
}

std::string texts(const std::vector<Word>& found) {
    std::string all;
    for (const auto& w : found) all += w.text + " ";
    return all;
}

// `pdf` with its first page's boxes widened far past the paper on every
// side, so text drawn outside the page (hidden by the boxes) shows.
fs::path widened(const fs::path& pdf) {
    QPDF doc;
    doc.processFile(pdf.c_str());
    auto page = QPDFPageDocumentHelper(doc).getAllPages().front().getObjectHandle();
    auto box = QPDFObjectHandle::newFromRectangle({-20000, -60000, 20000, 60000});
    page.replaceKey("/MediaBox", box);
    page.replaceKey("/CropBox", box);
    fs::path out = pdf.parent_path() / ("widened-" + pdf.filename().string());
    QPDFWriter writer(doc, out.c_str());
    writer.write();
    return out;
}

// Vector: fonts and no pictures.
void expect_vector(const fs::path& pdf) {
    auto fonts = testing_support::shell_output("pdffonts " + pdf.string());
    EXPECT_GE(std::count(fonts.begin(), fonts.end(), '\n'), 3) << fonts;
    auto images = testing_support::shell_output("pdfimages -list " + pdf.string());
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2) << images;
}

class LongDocument : public PrintProgram {
  protected:
    void SetUp() override {
        PrintProgram::SetUp();
        ASSERT_EQ(page_value(program, kSheets), Json(true));
    }
    // Sheet k's box and head word on the screen, and its capture saved.
    struct Capture {
        Json sheet, head;
        fs::path pdf;
    };
    Capture capture(int k) {
        auto boxes = page_value(program, "return sheetBoxes(" + std::to_string(k) + ");");
        Capture c{boxes[0], boxes[1], dir / ("sheet" + std::to_string(k) + ".pdf")};
        auto encoded = page_value(program,
                                  "return toBase64(await __sorrel.invoke("
                                  "'capture_pdf_page', sheetBoxes(" +
                                      std::to_string(k) + ")[0]));");
        EXPECT_TRUE(encoded.is_string()) << encoded;
        if (encoded.is_string())
            testing_support::write_file(c.pdf, decode_base64(encoded.get<std::string>()));
        return c;
    }
    static std::string tag(int k) { return {char('a' + k / 26), char('a' + k % 26)}; }
    TempDir dir;
};

TEST_F(LongDocument, ASheetIsCapturedAsVectorTextWhereTheScreenShowsIt) {
    // At the top, below the first screen, and past 40,000 px.
    for (int k : {0, 3, 34}) {
        SCOPED_TRACE(k);
        Capture c = capture(k);
        if (k == 34) {
            ASSERT_GT(c.sheet["y"].get<double>(), 40000);
        }
        auto info = testing_support::shell_output("pdfinfo " + c.pdf.string());
        EXPECT_NE(info.find("Page size:       400 x 1000 pts"), std::string::npos) << info;
        expect_vector(c.pdf);
        // The head word sits where the screen has it, relative to the sheet.
        auto found = words(c.pdf);
        auto head = std::find_if(found.begin(), found.end(),
                                 [&](const Word& w) { return w.text == "head" + tag(k); });
        ASSERT_NE(head, found.end()) << texts(found);
        const double x = c.head["x"].get<double>() - c.sheet["x"].get<double>();
        const double y = c.head["y"].get<double>() - c.sheet["y"].get<double>();
        EXPECT_NEAR(head->x_min, x, 1.0);
        const double middle = (head->y_min + head->y_max) / 2;
        EXPECT_GT(middle, y);
        EXPECT_LT(middle, y + c.head["height"].get<double>());
        // The sheet's 2 px border runs along all four edges of the page.
        testing_support::shell_output("pdftoppm -r 72 -gray " + c.pdf.string() + " " +
                                      (dir / "sheet").string());
        std::ifstream in(dir / "sheet-1.pgm", std::ios::binary);
        std::string magic;
        int width = 0, height = 0, max = 0;
        in >> magic >> width >> height >> max;
        in.get();
        std::string gray(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(std::size_t(width) * height, gray.size());
        // (An edge on a fraction of a pixel renders grey.)
        auto dark = [&](int x, int y) { return (unsigned char)gray[y * width + x] < 200; };
        for (auto [x, y] : {std::pair{200, 999}, {0, 500}, {399, 500}})
            EXPECT_TRUE(dark(x, y)) << x << "," << y;
        // The sheets start half a pixel down (the page above them ends on
        // a half pixel) and the capture's origin is rounded down, so the top
        // edge lies in the first or, snapped to whole pixels, the second row.
        ASSERT_EQ(c.sheet["y"].get<double>() - std::floor(c.sheet["y"].get<double>()), 0.5);
        EXPECT_TRUE(dark(200, 0) || dark(200, 1));
        for (auto [x, y] : {std::pair{200, 3}, {200, 996}, {3, 500}, {396, 500}})
            EXPECT_FALSE(dark(x, y)) << x << "," << y;
        // Nothing from outside the sheet is in the PDF, not even hidden:
        // not the word beside it, the gaps above and below it, nor any other
        // sheet's words.
        EXPECT_EQ(texts(words(widened(c.pdf))), "head" + tag(k) + " foot" + tag(k) + " ");
    }
}

TEST_F(LongDocument, MergedPagesEachHoldTheirOwnSheet) {
    auto encoded = page_value(program, R"(
        const frame = await printFrame('', [1, 20, 35].map((k) => sheetBoxes(k)[0]));
        return toBase64(await __sorrel.invoke('merge_pdf', frame));)");
    ASSERT_TRUE(encoded.is_string()) << encoded;
    testing_support::write_file(dir / "merged.pdf", decode_base64(encoded.get<std::string>()));
    auto info = testing_support::shell_output("pdfinfo " + (dir / "merged.pdf").string());
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    expect_vector(dir / "merged.pdf");
    int page = 1;
    for (int k : {1, 20, 35}) {
        auto found = texts(words(dir / "merged.pdf", page++));
        EXPECT_EQ(found, "head" + tag(k) + " foot" + tag(k) + " ") << k;
    }
}

TEST_F(PrintProgram, PrintToPdfIsRefusedWhateverItIsSent) {
    for (const char* args : {"undefined", "{}", "new Uint8Array([1, 2, 3])"}) {
        auto error =
            page_value(program, std::string("try { await __sorrel.invoke('print_to_pdf', ") + args +
                                    "); return 'answered'; } catch (e) { return e; }");
        EXPECT_EQ(error, "이 기기에서는 인쇄와 PDF 저장을 쓸 수 없습니다") << args;
    }
}

}  // namespace
