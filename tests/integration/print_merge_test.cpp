// Print frames, joining their pages and placing printed captures, read back
// with poppler's and qpdf's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "print/print.hpp"
#include "support/dispatch.hpp"
#include "support/pdf.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::make_pdf;
using testing_support::pdf_file;
using testing_support::print_frame;
using testing_support::PrintRecord;

// Builds print frames from small PDFs, runs them through parsing, merging, placing and the
// registered commands, and reads the results back with command-line tools. Most merge tests take
// one path: print_frame packs the records, merged() parses and joins them, and OnDisk saves the
// PDF so that its methods can ask for pages, text and boxes. Parsed pages point into the frame's
// buffer, so that buffer has to outlive the merge. Refusals are compared with the texts the print
// code exports. The Commands fixture reaches the same code through a dispatcher instead.
core::Bytes bytes(const std::string& s) {
    return core::Bytes(s.begin(), s.end());
}

// The command's output; its exit status in `status` when asked.

std::string trim(std::string s) {
    // isspace is undefined for negative values, and bytes of non-ASCII text are negative where
    // char is signed, hence the cast.
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == '\f'))
        s.pop_back();
    return s;
}

// A PDF on disk, for the command-line readers.
struct OnDisk {
    // The order of these members matters: `path` is built from `dir`, so `dir` has to be
    // constructed first.
    testing_support::TempDir dir;
    std::string path = (dir / "out.pdf").string();
    explicit OnDisk(const core::Bytes& pdf) {
        testing_support::write_file(path, std::string(pdf.begin(), pdf.end()));
    }
    int pages() {
        auto info = testing_support::shell_output("pdfinfo " + path);
        auto at = info.find("Pages:");
        // The 6 skips "Pages:" and stoi skips the padding after it. Output without that line gives
        // -1, which matches no expected count.
        return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
    }
    std::string text(int page) {
        // The same number as first and last page limits the output to one page, and the final "-"
        // sends the text to standard output.
        return trim(testing_support::shell_output("pdftotext -f " + std::to_string(page) + " -l " +
                                                  std::to_string(page) + " " + path + " -"));
    }
    // qpdf reads every object and page back without an error or a warning
    // (its --check answers 0), or what it said.
    std::string check() {
        // Starts as a failure, so only a status of 0 that was really reported counts as success.
        int status = -1;
        auto said = testing_support::shell_output("qpdf --check " + path + " 2>&1", &status);
        return status == 0 ? "" : said;
    }
    // "MediaBox: x0 y0 x1 y1" and "CropBox: …" of one page.
    std::string boxes(int page) {
        auto info = testing_support::shell_output("pdfinfo -box -f " + std::to_string(page) +
                                                  " -l " + std::to_string(page) + " " + path);
        std::string out;
        for (std::string key : {"MediaBox:", "CropBox:"}) {
            auto at = info.find(key);
            // A box that is not printed leaves its line out, and the caller's comparison then
            // shows which one is absent.
            if (at == std::string::npos) continue;
            auto line_end = info.find('\n', at);
            // Without a newline after the key, `line_end` is npos and the length is larger than
            // what remains, so substr simply runs to the end.
            std::istringstream numbers(info.substr(at + key.size(), line_end - at - key.size()));
            out += key;
            // Reading the numbers word by word drops pdfinfo's column padding, so the expected
            // strings need single spaces only.
            for (std::string n; numbers >> n;) out += " " + n;
            out += "\n";
        }
        return out;
    }
};

// Failures are recorded with EXPECT because gtest's ASSERT macros need a function that returns
// void. The caller then gets empty bytes, and its own checks run on those.
core::Bytes merged(const std::string& frame) {
    const core::Bytes body = bytes(frame);  // the pages are views into it
    auto parsed = print::parse(body);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
    if (!parsed) return {};
    auto pdf = print::merge(parsed->pages);
    EXPECT_TRUE(pdf) << (pdf ? "" : pdf.error().message);
    return pdf ? *pdf : core::Bytes{};
}

TEST(PrintFrame, BadFramesGetTheirTexts) {
    const std::string pdf = make_pdf({{"one"}});
    std::string whole = print_frame("", {{100, 100, pdf}});
    std::string long_title = print_frame("", {});
    long_title[0] = 9;  // title of 9 bytes, none follow
    // The bytes FF and FE occur in no UTF-8 text. The rest of the frame is well formed, so the
    // title alone can be the reason for refusing it.
    std::string bad_title = print_frame("\xff\xfe", {{100, 100, pdf}});
    struct Case {
        const char* what;
        std::string frame;
        std::string_view text;
    } cases[] = {
        {"3 bytes", std::string(3, '\0'), print::kTruncatedText},
        {"title past the end", long_title, print::kTruncatedText},
        {"title not UTF-8", bad_title, print::kTitleText},
        {"nothing after the title", print_frame("제목", {}), print::kNoPagesText},
        {"short head after a whole record", whole + std::string(19, '\0'), print::kTruncatedText},
        {"PDF past the end", whole.substr(0, whole.size() - 1), print::kTruncatedText},
    };
    // The short head follows a complete record, which shows that one good record does not make up
    // for an unfinished one. The last case lacks just the final byte of its PDF.
    for (const auto& c : cases) {
        // The temporary buffer is gone after this line. That does no harm here, since only the
        // error is read afterwards.
        auto parsed = print::parse(bytes(c.frame));
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().message, c.text) << c.what;
    }
    const core::Bytes body = bytes(whole);
    auto ok = print::parse(body);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->pages.size(), 1u);
    EXPECT_TRUE(ok->title.empty());
    // Any UTF-8 is a title, a NUL character included.
    const core::Bytes titled = bytes(print_frame(std::string("a\0b", 3), {{100, 100, pdf}}));
    auto with_nul = print::parse(titled);
    ASSERT_TRUE(with_nul);
    EXPECT_EQ(with_nul->title, std::string_view("a\0b", 3));
}

// The middle record has three pages and gives only its first, so the three records make three
// pages, not five.
TEST(PrintMerge, FirstPageOfEachRecordInOrder) {
    std::string frame = print_frame(
        "",
        {{200, 100, make_pdf({{"alpha", 200, 100}})},
         {200, 100, make_pdf({{"bravo1", 200, 100}, {"bravo2", 200, 100}, {"bravo3", 200, 100}})},
         {200, 100, make_pdf({{"charlie", 200, 100}})}});
    OnDisk out(merged(frame));
    EXPECT_EQ(out.check(), "");
    ASSERT_EQ(out.pages(), 3);
    EXPECT_EQ(out.text(1), "alpha");
    EXPECT_EQ(out.text(2), "bravo1");
    EXPECT_EQ(out.text(3), "charlie");
}

// PDF heights count upwards, so keeping the top-left corner (0, 800) means moving the bottom edge.
// A record 842 high puts it at 800 - 842 = -42, and one 200 high at 800 - 200 = 600. The right
// edge is the record's width, 595 or 300.5.
TEST(PrintMerge, RecordSizeKeepsTheTopLeftCorner) {
    std::string pdf = make_pdf({{"page", 600, 800}});
    OnDisk out(merged(print_frame("", {{595, 842, pdf}, {300.5, 200, pdf}})));
    EXPECT_EQ(out.check(), "");
    EXPECT_EQ(out.boxes(1),
              "MediaBox: 0.00 -42.00 595.00 800.00\nCropBox: 0.00 -42.00 595.00 800.00\n");
    EXPECT_EQ(out.boxes(2),
              "MediaBox: 0.00 600.00 300.50 800.00\nCropBox: 0.00 600.00 300.50 800.00\n");
}

TEST(PrintMerge, TitleChangesNothing) {
    std::vector<PrintRecord> records{{300, 400, make_pdf({{"first"}})},
                                     {500, 300, make_pdf({{"second"}})}};
    OnDisk plain(merged(print_frame("", records)));
    // The title moves the records further into the frame, so equal pages also show that the
    // records are found after a title of this length.
    OnDisk titled(merged(print_frame("보고서.hwp", records)));
    ASSERT_EQ(plain.pages(), 2);
    ASSERT_EQ(titled.pages(), 2);
    for (int page : {1, 2}) {
        EXPECT_EQ(plain.text(page), titled.text(page));
        EXPECT_EQ(plain.boxes(page), titled.boxes(page));
    }
}

TEST(PrintMerge, RecordsThatAreNoPdfPageAreRefused) {
    std::string good = make_pdf({{"ok"}});
    std::string no_pages =
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
        "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    // A file whose first page is object 3: `page`, or no such object.
    auto first_page = [](const std::string& page) {
        std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
        if (!page.empty()) objects.push_back(page);
        return pdf_file(objects);
    };
    struct Case {
        const char* what;
        std::string pdf;
    } cases[] = {
        {"no bytes", ""},
        {"not a PDF", "not a pdf at all"},
        {"no pages", no_pages},
        {"first page a missing object", first_page("")},
        {"first page a stream", first_page("<< /Length 3 >>\nstream\n0 g\nendstream")},
        {"first page a number", first_page("42")},
        {"first page an unreadable dictionary",
         first_page("<< /Type /Page /MediaBox [0 0 100 100 /Contents ) >>")},
        // Its box cannot be written back where the page's drawing lies.
        {"first page's corner beyond every number",
         first_page("<< /Type /Page /MediaBox [-100000000000000000000.0 0 0 800] >>")},
    };
    for (const auto& c : cases) {
        // A good record comes first, so the test also shows that one bad record refuses the whole
        // merge and no shorter PDF comes back.
        const core::Bytes body = bytes(print_frame("", {{100, 100, good}, {100, 100, c.pdf}}));
        auto parsed = print::parse(body);
        // Parsing has to accept every case, even a PDF of no bytes: it checks the frame, and the
        // PDFs are judged by the merge.
        ASSERT_TRUE(parsed) << c.what;
        auto pdf = print::merge(parsed->pages);
        ASSERT_FALSE(pdf) << c.what;
        EXPECT_EQ(pdf.error().message, print::kBadPageText) << c.what;
    }
}

// Captures of one document each embed the same font whole; the merged PDF
// holds it once, and pages that differ stay apart.
TEST(PrintMerge, AFontEmbeddedInEveryPageIsWrittenOnce) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    const std::string font(std::istreambuf_iterator<char>(in), {});
    // A font file that is absent reads as an empty string. Stopping here keeps the bit flip below
    // from writing to one.
    ASSERT_GT(font.size(), 100000u);
    std::string other_font = font;
    // With equal lengths only a comparison of the contents can tell the two fonts apart.
    other_font[other_font.size() / 2] ^= 1;  // as long, one bit apart
    std::vector<PrintRecord> records;
    for (int k = 0; k < 10; ++k)
        records.push_back({300, 100, make_pdf({{"page" + std::to_string(k), 300, 100}}, font)});
    records.push_back({300, 100, make_pdf({{"other", 300, 100}}, other_font)});
    // Two fonts' worth: one page alone holds one.
    const std::size_t one = merged(print_frame("", {records.front()})).size();
    const core::Bytes pdf = merged(print_frame("", records));
    EXPECT_GT(pdf.size(), 2 * one - 20000);
    EXPECT_LT(pdf.size(), 2 * one + 20000);
    OnDisk out(pdf);
    EXPECT_EQ(out.check(), "");
    ASSERT_EQ(out.pages(), 11);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(out.text(k + 1), "page" + std::to_string(k));
    EXPECT_EQ(out.text(11), "other");
    // Every page still shows its text in the embedded font.
    auto fonts = testing_support::shell_output("pdffonts -l 11 " + out.path);
    // pdffonts prints two heading lines and then one line per font, so eleven pages that each have
    // a font object give 13 lines.
    EXPECT_EQ(std::count(fonts.begin(), fonts.end(), '\n'), 2 + 11) << fonts;
    // Adding 8, the length of "Embedded", moves the search past the match just checked. Without it
    // the loop would find the same place without end.
    for (std::size_t at = 0; (at = fonts.find("Embedded", at)) != std::string::npos; at += 8)
        EXPECT_NE(fonts.substr(at, fonts.find('\n', at) - at).find(" yes "), std::string::npos)
            << fonts;
}

// merged() expects success from both parse and merge, so zero, negative, infinite and NaN sizes
// must all be accepted. Only the page count and a readable file are checked here, not the boxes.
TEST(PrintMerge, OddSizesPassWithoutHarm) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::string pdf = make_pdf({{"odd"}});
    OnDisk out(merged(print_frame("", {{0, 0, pdf}, {-50, -20, pdf}, {inf, nan, pdf}})));
    EXPECT_EQ(out.check(), "");
    EXPECT_EQ(out.pages(), 3);
}

// Sizes pass unchecked, but a box side is written no longer than PDF's
// largest page: a longer one would be a number no reader takes back, and
// the page would be lost.
TEST(PrintMerge, HugeSizesAreWrittenAsTheLargestPage) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Its top-left corner at (0.5, 800.25): every side ends off the grid.
    std::string pdf =
        pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0.5 0 600.5 800.25] >>"});
    // `boxes` lists left, bottom, right and top. A positive width runs right from the corner and a
    // negative one left, while a positive height runs down and a negative one up. Both are cut to
    // 14400.
    struct Case {
        double width, height;
        const char* boxes;
    } cases[] = {
        {1e19, 100, "0.50 700.25 14400.50 800.25"},
        {-1e19, 100, "-14399.50 700.25 0.50 800.25"},
        {100, 1e300, "0.50 -13599.75 100.50 800.25"},
        {14400.5, -1e300, "0.50 800.25 14400.50 15200.25"},
        {inf, -inf, "0.50 800.25 14400.50 15200.25"},
        {nan, 14399.5, "0.50 -13599.25 0.50 800.25"},
    };
    std::vector<PrintRecord> records;
    // Width 1e19 ends at 0.5 + 14400 = 14400.5, and -1e19 starts at 0.5 - 14400 = -14399.5. Height
    // 1e300 reaches down to 800.25 - 14400 = -13599.75. A NaN width counts as 0, so left and right
    // are both 0.5, while 14399.5 is under the limit and stays whole: 800.25 - 14399.5 =
    // -13599.25.
    for (const auto& c : cases) records.push_back({c.width, c.height, pdf});
    OnDisk out(merged(print_frame("", records)));
    EXPECT_EQ(out.check(), "");
    ASSERT_EQ(out.pages(), static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string box = cases[i].boxes;
        EXPECT_EQ(out.boxes(static_cast<int>(i) + 1),
                  "MediaBox: " + box + "\nCropBox: " + box + "\n")
            << i;
    }
}

// A printed page placed as the capture of a rectangle: its box is the
// rectangle's size and every number it writes reads back, or it answers the
// capture's failure.
TEST(PrintPlace, EveryNumberWrittenReadsBack) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    testing_support::TempDir dir;
    const auto one_page = dir / "one.pdf";
    const auto two_pages = dir / "two.pdf";
    testing_support::write_file(one_page, make_pdf({{"printed", 612, 792}}));
    testing_support::write_file(two_pages, make_pdf({{"first", 612, 792}, {"second", 612, 792}}));
    // `box` starts at 0 0 whatever the rectangle's origin, and its sides are the rectangle's even
    // at scale 2. Origin and scale therefore act on the drawing, not on the page size.
    struct Placed {
        const char* what;
        std::filesystem::path printed;
        print::Rect rect;
        double scale;
        const char* box;
    } placed[] = {
        {"the whole page", one_page, {0, 0, 612, 792}, 1, "0.00 0.00 612.00 792.00"},
        {"the largest page", one_page, {0.5, 3.25, 14400, 0.5}, 1, "0.00 0.00 14400.00 0.50"},
        {"far down", one_page, {-5, 1e14, 100, 14399.75}, 2, "0.00 0.00 100.00 14399.75"},
        {"written anew", two_pages, {0, 0, 300.5, 200.25}, 1, "0.00 0.00 300.50 200.25"},
    };
    for (const auto& c : placed) {
        auto pdf = print::place_printed(c.printed, c.rect, c.scale);
        ASSERT_TRUE(pdf) << c.what << ": " << pdf.error().message;
        OnDisk out(*pdf);
        EXPECT_EQ(out.check(), "") << c.what;
        // The printed file with two pages must also come out as a single page.
        ASSERT_EQ(out.pages(), 1) << c.what;
        const std::string box = c.box;
        EXPECT_EQ(out.boxes(1), "MediaBox: " + box + "\nCropBox: " + box + "\n") << c.what;
    }
    // The boxes above say nothing about the drawing, so this reads the text back to show that the
    // page's content came along.
    auto whole = print::place_printed(one_page, {0, 0, 612, 792}, 1);
    ASSERT_TRUE(whole);
    EXPECT_EQ(OnDisk(*whole).text(1), "printed");

    // Each row spoils one value and leaves the others usable. Unlike a merge, which cuts a side of
    // 14400.5 to 14400, placing refuses it. An origin of 1e14 was accepted above, while 1e60 is
    // not. The drawing grows as the scale shrinks, so 1e-300 enlarges it 1e300 times.
    struct Refused {
        const char* what;
        print::Rect rect;
        double scale;
    } refused[] = {
        {"width past the largest page", {0, 0, 14400.5, 100}, 1},
        {"width of 1e300", {0, 0, 1e300, 100}, 1},
        {"width of -1e19", {0, 0, -1e19, 100}, 1},
        {"infinite height", {0, 0, 100, inf}, 1},
        {"height not a number", {0, 0, 100, nan}, 1},
        {"x of 1e60", {1e60, 0, 100, 100}, 1},
        {"y of -1e60", {0, -1e60, 100, 100}, 1},
        {"x not a number", {nan, 0, 100, 100}, 1},
        {"a scale that makes the drawing 1e300 times larger", {0, 0, 100, 100}, 1e-300},
    };
    for (const auto& c : refused) {
        auto pdf = print::place_printed(one_page, c.rect, c.scale);
        ASSERT_FALSE(pdf) << c.what;
        EXPECT_EQ(pdf.error().message, print::kCaptureText) << c.what;
    }
}

// Runs the print commands through a real dispatcher with no desktop behind them. The dispatcher is
// built from `registry` and `tasks`, so it is declared after them and destroyed before them. The
// constructor registers the commands before a test can call one.
struct Commands : ::testing::Test {
    core::TaskPool blocking{{.name = "blocking"}};
    core::TaskPool tasks{{.name = "task"}};
    print::NoDesktop desktop;
    ipc::Registry registry;
    ipc::Dispatcher dispatcher{registry, tasks};
    Commands() { print::register_commands(registry, {blocking, desktop}); }

    // Waits for the dispatched request to finish, so a test can treat a command as an ordinary
    // function call.
    ipc::Answer call(const std::string& name, ipc::Payload payload) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(payload);
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
};

TEST_F(Commands, WhatEachCommandAnswers) {
    std::string frame = print_frame("문서", {{100, 100, make_pdf({{"x"}})}});
    // This local hides the function merged() for the rest of the test.
    auto merged = call("merge_pdf", bytes(frame));
    // Has to stop the test on another kind of answer, since the next line reads five bytes from
    // `bytes`.
    ASSERT_EQ(merged.kind, ipc::Answer::Kind::raw);
    EXPECT_EQ(std::string(merged.bytes.begin(), merged.bytes.begin() + 5), "%PDF-");

    // The payload's type is part of each case: a JSON body is refused by the commands that take a
    // frame, while print_to_pdf gives the same refusal to JSON and to a valid frame.
    struct Case {
        std::string command;
        ipc::Payload payload;
        std::string text;
    } cases[] = {
        {"merge_pdf", core::Json::object(), std::string(print::kJsonBodyText)},
        {"print_pdf", core::Json::object(), std::string(print::kJsonBodyText)},
        {"merge_pdf", bytes("abc"), std::string(print::kTruncatedText)},
        // Without a window the shell's own texts.
        {"print_pdf", bytes(frame), "window not found"},
        {"capture_pdf_page", core::Json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}},
         "webview not found"},
        {"print_to_pdf", core::Json::object(), std::string(print::kRefusedText)},
        {"print_to_pdf", bytes(frame), std::string(print::kRefusedText)},
    };
    // Not const, because the payload is moved out of the case. The command name stays intact for
    // the messages below.
    for (auto& c : cases) {
        auto answer = call(c.command, std::move(c.payload));
        ASSERT_TRUE(answer.is_error()) << c.command;
        // An error answer carries its text in `json`.
        EXPECT_EQ(answer.json, c.text) << c.command;
    }
    // The width is a string and the height is absent. The test asks only for an error and leaves
    // its text open.
    auto missing = call("capture_pdf_page", core::Json{{"x", 1}, {"y", 2}, {"width", "3"}});
    EXPECT_TRUE(missing.is_error());
}

TEST(CaptureRect, OriginDownSizeUp) {
    // Each number is rounded by itself: the origin goes down from 10.5 to 10 and from 20.2 to 20,
    // the width goes up from 100.1 to 101, and the whole height 50 stays.
    auto r = print::capture_rect({10.5, 20.2, 100.1, 50});
    EXPECT_EQ(r.x, 10);
    EXPECT_EQ(r.y, 20);
    EXPECT_EQ(r.width, 101);
    EXPECT_EQ(r.height, 50);
}

}  // namespace
