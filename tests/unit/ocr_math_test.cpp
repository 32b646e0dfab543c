// The geometry and decoding rules of recognition, on synthetic maps and
// scores: no model involved.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <span>
#include <tuple>

#include "core/crypto.hpp"
#include "ocr/models.hpp"
#include "ocr/worker/decode.hpp"
#include "ocr/worker/detect.hpp"
#include "ocr/worker/recognize.hpp"
#include "ocr/worker/texts.hpp"
#include "ocr/worker/worker.hpp"
#include "support/hostile_pictures.hpp"
#include "support/ocr_worker.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ow = ocr::worker;

namespace {

// A 100 × 60 map, background 0, with `fill` painted on.
cv::Mat map_with(const std::function<void(cv::Mat&)>& fill) {
    cv::Mat map(60, 100, CV_8U, cv::Scalar(0));
    fill(map);
    return map;
}

// The failure text of an answer, or "" when it succeeded.
template <class T>
std::string failure(const core::Result<T>& answer) {
    return answer ? std::string() : answer.error().message;
}

ow::Region keyed(float left, float center_y, float height) {
    ow::Region r;
    r.left = left, r.center_y = center_y, r.height = height;
    return r;
}

}  // namespace

TEST(OcrDecoding, TransparencyOnWhiteAndTheLongSideBounded) {
    auto encode = [](const cv::Mat& mat, const char* ext) {
        std::vector<std::uint8_t> bytes;
        cv::imencode(ext, mat, bytes);
        return bytes;
    };
    cv::Mat clear(10, 20, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    clear.at<cv::Vec4b>(0, 0) = cv::Vec4b(0, 0, 255, 255);
    auto picture = ow::decode::image(encode(clear, ".png"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->at<cv::Vec3b>(5, 5), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(picture->at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));

    for (const char* ext : {".png", ".jpg", ".bmp", ".tiff", ".webp"}) {
        picture = ow::decode::image(encode(cv::Mat(1000, 3508, CV_8UC3, cv::Scalar(9, 9, 9)), ext));
        ASSERT_TRUE(picture) << ext;
        EXPECT_EQ(picture->size(), cv::Size(1754, 500)) << ext;
    }
}

TEST(OcrDecoding, CameraOrientationIsApplied) {
    std::vector<std::uint8_t> jpeg;
    cv::imencode(".jpg", cv::Mat(10, 20, CV_8UC3, cv::Scalar(200, 200, 200)), jpeg);
    // An Exif segment saying "turn 90° clockwise to display" (orientation 6).
    const std::uint8_t exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0,    0,    'M', 'M',
                                 0,    42,   0,    0,    0,   8,   0,   1,   0x01, 0x12, 0,   3,
                                 0,    0,    0,    1,    0,   6,   0,   0,   0,    0,    0,   0};
    jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
    auto picture = ow::decode::image(jpeg);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size(), cv::Size(10, 20));
}

TEST(OcrDecoding, GifAndHeicComeOutAsDisplayedOnWhite) {
    // 60 × 30, white with a black square in the top left corner.
    testing_support::GreyPicture page{60, 30, std::vector<std::uint8_t>(60 * 30, 255)};
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) page.levels[std::size_t(y) * 60 + std::size_t(x)] = 0;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"GIF", testing_support::gif_of(page, false)},
        {"GIF, white transparent", testing_support::gif_of(page, true)},
        {"HEIC, stored turned", testing_support::heic_of(page, false)},
        {"HEIC, stored turned, white transparent", testing_support::heic_of(page, true)},
    };
    for (const auto& c : cases) {
        auto picture = ow::decode::image(
            std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        ASSERT_TRUE(picture) << c.name;
        EXPECT_EQ(picture->size(), cv::Size(60, 30)) << c.name;
        // The square is where it is shown, the rest is white; HEVC is lossy.
        for (auto [x, y, dark] : {std::tuple{4, 4, true},
                                  {55, 4, false},
                                  {4, 25, false},
                                  {55, 25, false},
                                  {30, 15, false}}) {
            const cv::Vec3b pixel = picture->at<cv::Vec3b>(y, x);
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_EQ(pixel[channel] < 128, dark) << c.name << " at " << x << "," << y;
        }
    }
}

TEST(OcrDecoding, OnlyTheFirstGifImageIsReadAndHugeAnnouncementsAreRefused) {
    using namespace testing_support;
    struct Case {
        const char* name;
        std::string bytes;
        cv::Size size;  // empty: refused
    };
    const Case cases[] = {
        {"10,000 frames", gif_frames(200, 200, 10000), {200, 200}},
        {"frames after the first damaged", gif_frames(200, 200, 3, true), {200, 200}},
        {"GIF announcing past the budget", gif_announcing(10001, 10000), {}},
        {"BMP announcing past the budget", bmp_announcing(10001, 10000), {}},
        {"TIFF announcing past the budget", tiff_announcing(10001, 10000), {}},
    };
    for (const auto& c : cases) {
        auto picture = ow::decode::image(
            std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        if (c.size.empty())
            EXPECT_EQ(picture ? "decoded" : picture.error().message, ocr::worker::kDecodeText)
                << c.name;
        else
            EXPECT_EQ(picture ? picture->size() : cv::Size(-1, -1), c.size) << c.name;
    }
}

using testing_support::memory_figure;

// Each picture announces more than the budget where its decoder reads the
// size, and little where a hand parser looks. It is refused without a pixel
// made (the peak resident memory stays where it was) and without a byte read
// past its end (a page no one may read follows it).
TEST(OcrDecoding, SizeIsCheckedWhereTheDecoderReadsIt) {
    for (const auto& c : testing_support::misleading_pictures()) {
        testing_support::GuardedBytes guarded(c.bytes);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        const std::uint64_t before = memory_figure("VmRSS:");
        auto picture = ow::decode::image(guarded.bytes());
        EXPECT_EQ(failure(picture), ow::kDecodeText) << c.name;
        EXPECT_LT(memory_figure("VmHWM:") - before, 32u << 20) << c.name;
    }
}

TEST(OcrDecoding, PngReducedWhileReadMatchesAnAreaReductionOfTheWhole) {
    cv::Mat noise(1999, 3001, CV_8UC3);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::vector<std::uint8_t> png;
    cv::imencode(".png", noise, png);
    auto picture = ow::decode::image(png);
    ASSERT_TRUE(picture);
    cv::Mat expected;
    cv::resize(noise, expected, cv::Size(1754, 1168), 0, 0, cv::INTER_AREA);
    ASSERT_EQ(picture->size(), expected.size());
    EXPECT_LE(cv::norm(*picture, expected, cv::NORM_INF), 1.0);
}

// A 16-bit picture of 160 MB at full size is decoded in a child whose
// address space may grow by far less: it can only pass by never holding the
// whole picture.
TEST(OcrDecoding, DeepPngIsNeverHeldAtFullSize) {
    // Opaque red on the left half, clear on the right.
    const std::string deep =
        testing_support::png_of_rows(5000, 4000, 16, 6, [](std::uint32_t, std::string& row) {
            for (std::size_t x = 0; x < 2500; ++x)
                for (std::size_t at : {0, 1, 6, 7}) row[x * 8 + at] = char(0xFF);
        });
    const std::span png(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size());
    auto address_space = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
        return 0ull;
    };
    const rlim_t limit = address_space() + (64ull << 20);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit cap{limit, limit};
        ::setrlimit(RLIMIT_AS, &cap);
        auto picture = ow::decode::image(png);
        int code = 0;
        if (!picture)
            code = 1;
        else if (picture->size() != cv::Size(1754, 1403))
            code = 2;
        else if (picture->at<cv::Vec3b>(700, 400) != cv::Vec3b(0, 0, 255) ||
                 picture->at<cv::Vec3b>(700, 1400) != cv::Vec3b(255, 255, 255))
            code = 3;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2: wrong size, 3: wrong colours";
}

TEST(OcrDetection, SizeFollowsTheShortAndLongSides) {
    struct Case {
        int w, h, W, H;
    };
    for (auto c : {Case{100, 100, 736, 736}, Case{500, 300, 960, 576}, Case{1754, 1240, 960, 672},
                   Case{1, 1754, 32, 960}}) {
        cv::Size s = ow::detection_size(c.w, c.h);
        EXPECT_EQ(s, cv::Size(c.W, c.H)) << c.w << "x" << c.h;
    }
}

TEST(OcrDetection, MapValueAboveFiftyOneIsText) {
    // A solid core with a one-pixel ring: the ring joins the line only when
    // its value is above 51.
    for (int ring : {51, 52}) {
        cv::Mat map = map_with([&](cv::Mat& m) {
            m(cv::Rect(9, 9, 32, 12)).setTo(ring);
            m(cv::Rect(10, 10, 30, 10)).setTo(255);
        });
        auto regions = ow::regions_from_map(map, map.size());
        ASSERT_EQ(regions.size(), 1u) << ring;
        EXPECT_EQ(regions[0].left, ring == 51 ? 10.0f : 9.0f);
        EXPECT_EQ(regions[0].height, ring == 51 ? 9.0f : 11.0f);
    }
    // Probabilities become map values truncated toward zero.
    const float p[] = {-1.0f, 0.2f, 52.5f / 255.0f, 2.0f};
    cv::Mat m = ow::probability_map(p, cv::Size(4, 1));
    EXPECT_EQ(m.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(m.at<std::uint8_t>(0, 1), 51);
    EXPECT_EQ(m.at<std::uint8_t>(0, 2), 52);
    EXPECT_EQ(m.at<std::uint8_t>(0, 3), 255);
}

TEST(OcrDetection, ScoreOfExactlyPointFourFiveIsKept) {
    // A 6 × 4 block whose mean value is 0.45 × 255 = 114.75 exactly, and one
    // a single step lower.
    for (int high : {18, 17}) {
        cv::Mat map = map_with([&](cv::Mat& m) {
            cv::Mat block = m(cv::Rect(20, 20, 6, 4));
            block.setTo(114);
            for (int i = 0; i < high; ++i) block.at<std::uint8_t>(i / 6, i % 6) = 115;
            // 114 × 24 + high: 18 gives 2754 = 114.75 × 24.
        });
        EXPECT_EQ(ow::regions_from_map(map, map.size()).size(), high == 18 ? 1u : 0u) << high;
    }
}

TEST(OcrDetection, ThinBlobsAreDropped) {
    for (int rows : {3, 4}) {  // a 3-row blob has a rectangle 2 pixels high
        cv::Mat map = map_with([&](cv::Mat& m) { m(cv::Rect(10, 10, 20, rows)).setTo(255); });
        EXPECT_EQ(ow::regions_from_map(map, map.size()).size(), rows == 3 ? 0u : 1u) << rows;
    }
}

TEST(OcrDetection, RegionsAreWidenedAndScaledToThePicture) {
    cv::Mat map = map_with([](cv::Mat& m) { m(cv::Rect(10, 10, 31, 11)).setTo(255); });
    // The map is half the picture's size.
    auto regions = ow::regions_from_map(map, cv::Size(200, 120));
    ASSERT_EQ(regions.size(), 1u);
    // Rectangle (10,10)-(40,20): a = 30, b = 10, d = 300 × 1.4 / 80 = 5.25.
    const auto& c = regions[0].corners;
    EXPECT_FLOAT_EQ(c[0].x, (10 - 5.25f) * 2);
    EXPECT_FLOAT_EQ(c[0].y, (10 - 5.25f) * 2);
    EXPECT_FLOAT_EQ(c[2].x, (40 + 5.25f) * 2);
    EXPECT_FLOAT_EQ(c[2].y, (20 + 5.25f) * 2);
    EXPECT_FLOAT_EQ(regions[0].center_y, 15.0f);
}

TEST(OcrDetection, ReadingOrderFormsRowsFromTheFirstOfEach) {
    struct Case {
        std::vector<ow::Region> in;
        std::vector<float> lefts;  // expected order, by left edge
        std::vector<int> rows;     // the row of each, in that order
    };
    const Case cases[] = {
        // Two words 4 px apart, height 20, the right one first: one row.
        {{keyed(200, 50, 20), keyed(10, 54, 20)}, {10, 200}, {0, 0}},
        // Steps of 6 px at height 20: the third is 12 px below the first.
        {{keyed(300, 100, 20), keyed(200, 106, 20), keyed(100, 112, 20)},
         {200, 300, 100},
         {0, 0, 1}},
        // The reach is half the taller height: 20 px at heights 10 and 40.
        {{keyed(90, 10, 10), keyed(5, 30, 40)}, {5, 90}, {0, 0}},
        {{keyed(90, 10, 10), keyed(5, 31, 40)}, {90, 5}, {0, 1}},
        // Slivers 3 and 4 px high found within a line do not split it.
        {{keyed(300, 135.5f, 24), keyed(500, 128.5f, 3), keyed(520, 130.5f, 28), keyed(260, 134, 4),
          keyed(60, 129.8f, 25)},
         {60, 260, 300, 500, 520},
         {0, 0, 0, 0, 0}},
        // Large type: words of one line 14 px apart at heights 28 and 30
        // stay one row, left to right.
        {{keyed(500, 100, 30), keyed(80, 101, 28), keyed(300, 114, 28)}, {80, 300, 500}, {0, 0, 0}},
        // The next line of that type, 60 px lower, is a row of its own.
        {{keyed(80, 160, 28), keyed(80, 100, 28)}, {80, 80}, {0, 1}},
    };
    for (const auto& c : cases) {
        auto regions = c.in;
        ow::reading_order(regions);
        std::vector<float> lefts;
        std::vector<int> rows;
        for (const auto& r : regions) lefts.push_back(r.left), rows.push_back(r.row);
        EXPECT_EQ(lefts, c.lefts);
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(OcrDetection, CropTurnsTallRegionsAndFillsOutsideWithWhite) {
    cv::Mat picture(100, 100, CV_8UC3, cv::Scalar(10, 20, 30));
    auto region = [](float x, float y, float w, float h) {
        ow::Region r;
        r.corners = {cv::Point2f(x, y), cv::Point2f(x + w, y), cv::Point2f(x + w, y + h),
                     cv::Point2f(x, y + h)};
        return r;
    };
    EXPECT_EQ(region(10, 10, 20, 30).crop(picture).size(), cv::Size(30, 20));
    EXPECT_EQ(region(10, 10, 21, 30).crop(picture).size(), cv::Size(21, 30));

    // Half of this region lies left of the picture.
    cv::Mat cut = region(-20, 10, 40, 10).crop(picture);
    ASSERT_EQ(cut.size(), cv::Size(40, 10));
    EXPECT_EQ(cut.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(cut.at<cv::Vec3b>(5, 30), cv::Vec3b(10, 20, 30));

    // The turn is a quarter to the left: the crop's top row becomes the left
    // column read from the bottom up.
    cv::Mat marked = picture.clone();
    marked.at<cv::Vec3b>(10, 10) = cv::Vec3b(0, 0, 255);  // crop's top-left pixel
    cv::Mat turned = region(10, 10, 4, 8).crop(marked);
    ASSERT_EQ(turned.size(), cv::Size(8, 4));
    EXPECT_EQ(turned.at<cv::Vec3b>(3, 0), cv::Vec3b(0, 0, 255));
}

TEST(OcrRecognition, LineWidths) {
    struct Case {
        std::uint32_t w, h, scaled, tensor;
    };
    for (auto c : {Case{10, 48, 10, 320}, Case{100, 20, 240, 320}, Case{1000, 30, 1600, 1600},
                   Case{1001, 30, 1602, 1608}, Case{5000, 20, 3200, 3200}}) {
        auto widths = ow::line_widths(c.w, c.h);
        EXPECT_EQ(widths.scaled, c.scaled) << c.w << "x" << c.h;
        EXPECT_EQ(widths.tensor, c.tensor) << c.w << "x" << c.h;
    }
}

TEST(OcrRecognition, LineResizeKeepsBlanksAndSkipsNoPixel) {
    // A blank of 2 pixels between two strokes of a line 20 pixels high,
    // enlarged to 48: the blank must stay as light as the paper around it
    // and the strokes as dark, not both blurred to grey.
    cv::Mat line(20, 12, CV_8UC3, cv::Scalar(255, 255, 255));
    line.colRange(3, 5).setTo(cv::Scalar(0, 0, 0));
    line.colRange(7, 9).setTo(cv::Scalar(0, 0, 0));
    cv::Mat big = ow::resize_line(line, cv::Size(29, 48));
    ASSERT_EQ(big.size(), cv::Size(29, 48));
    int lightest_blank = 0, darkest_stroke = 255;
    for (int x = 12; x <= 15; ++x)
        lightest_blank = std::max<int>(lightest_blank, big.at<cv::Vec3b>(24, x)[1]);
    for (int x = 7; x <= 11; ++x)
        darkest_stroke = std::min<int>(darkest_stroke, big.at<cv::Vec3b>(24, x)[1]);
    EXPECT_GE(lightest_blank, 230);
    EXPECT_LE(darkest_stroke, 25);

    // Reduced by three, a pattern of one dark and two light columns is an
    // even grey: every input column counts, none is skipped.
    cv::Mat stripes(96, 300, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int x = 0; x < 300; x += 3) stripes.col(x).setTo(cv::Scalar(0, 0, 0));
    cv::Mat small = ow::resize_line(stripes, cv::Size(100, 32));
    for (int x = 5; x < 95; ++x) {
        const int level = small.at<cv::Vec3b>(16, x)[0];
        ASSERT_NEAR(level, 170, 6) << "column " << x;
    }
}

TEST(OcrRecognition, TensorPadsPastTheLineWithZero) {
    cv::Mat line(48, 10, CV_8UC3, cv::Scalar(255, 0, 255));
    auto widths = ow::line_widths(10, 48);
    auto input = ow::line_tensor(line, widths);
    ASSERT_EQ(input.size(), 3u * 48 * 320);
    const std::size_t plane = 48 * 320;
    EXPECT_FLOAT_EQ(input[0], 1.0f);       // blue 255
    EXPECT_FLOAT_EQ(input[plane], -1.0f);  // green 0
    EXPECT_FLOAT_EQ(input[2 * plane + 9], 1.0f);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t x = 10; x < 320; ++x) ASSERT_EQ(input[c * plane + 47 * 320 + x], 0.0f);
}

TEST(OcrRecognition, GreedyDecoding) {
    const ow::CharacterList list = {"<blank>", "a", "b", "c", "d", "e", "ff", "g"};
    const std::size_t C = list.size();
    auto steps = [&](std::vector<int> classes) {
        std::vector<float> scores(classes.size() * C, 0.0f);
        for (std::size_t i = 0; i < classes.size(); ++i) scores[i * C + classes[i]] = 1.0f;
        return scores;
    };
    EXPECT_EQ(ow::ctc_text(steps({0, 5, 5, 0, 5, 7, 7}), list), "eeg");
    EXPECT_EQ(ow::ctc_text(steps({6, 6, 6}), list), "ff");
    // A tie between the blank and a character is a blank, so the repeat
    // that follows counts again.
    auto tie = steps({1, 0, 1});
    tie[C + 1] = 1.0f;
    EXPECT_EQ(ow::ctc_text(tie, list), "aa");
    // Only whole steps count; one class only, or less than a step, is empty.
    auto partial = steps({2});
    partial.resize(C + 3, 0.0f);
    partial[C + 2] = 5.0f;
    EXPECT_EQ(ow::ctc_text(partial, list), "b");
    EXPECT_EQ(ow::ctc_text(std::vector<float>(C - 1, 1.0f), list), "");
    EXPECT_EQ(ow::ctc_text(std::vector<float>{0.0f, 1.0f}, {"<blank>"}), "");
}

TEST(OcrRecognition, DictionaryNeedsOneListOfStrings) {
    auto parsed = ow::recognize::Dictionary::parse(R"({"x":1,"character_list":["","a"," "]})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->character_list, (ow::CharacterList{"", "a", " "}));
    for (const char* bad :
         {R"({"other":[]})", R"({"character_list":"ab"})", R"({"character_list":["a",1]})",
          R"({"character_list":["a"],"character_list":["b"]})", R"({"character_list":["a"]} x)",
          R"([])"})
        EXPECT_FALSE(ow::recognize::Dictionary::parse(bad)) << bad;
}

TEST(OcrRecognition, BlankLines) {
    EXPECT_TRUE(ow::is_blank(""));
    EXPECT_TRUE(ow::is_blank(" \t\u3000\u00a0"));
    EXPECT_FALSE(ow::is_blank(" a "));
    EXPECT_FALSE(ow::is_blank("\u200b"));  // zero width space is not white space
}

TEST(OcrWorker, ReplyIsCompactWithTextAsItIs) {
    EXPECT_EQ(ow::reply(true, "줄 1\n\"둘\""), "{\"Ok\":\"줄 1\\n\\\"둘\\\"\"}");
    EXPECT_EQ(ow::reply(false, "x"), R"({"Err":"x"})");
}

TEST(OcrModels, ReadChecksSizeAndDigestWithinABound) {
    testing_support::TempDir dir;
    const std::string good(1000, 'm');
    const std::string digest = core::sha256_hex(good);
    const ocr::ModelFile entry{"model.bin", digest, 1000};
    const auto path = dir / "model.bin";

    testing_support::write_file(path, good);
    auto read = entry.read(dir.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 1000u);

    const std::string redownload(ocr::kRedownloadText);
    std::string changed = good;
    changed[500] = 'n';
    for (const std::string& bytes : {changed, good + "m", good.substr(1)}) {
        testing_support::write_file(path, bytes);
        EXPECT_EQ(failure(entry.read(dir.path())), redownload) << bytes.size();
    }
    // A file far larger than its entry is refused after one byte past it:
    // read whole, this sparse 64 GiB file would not fit in memory.
    testing_support::write_file(path, good);
    std::filesystem::resize_file(path, std::uint64_t(64) << 30);
    EXPECT_EQ(failure(entry.read(dir.path())), redownload);
    std::filesystem::remove(path);
    EXPECT_EQ(failure(entry.read(dir.path())), redownload);
}

TEST(OcrModels, FolderIsOcrV1InTheDataFolder) {
    EXPECT_EQ(ocr::model_dir("/d").value_or(""), std::filesystem::path("/d/ocr/v1"));
    EXPECT_EQ(failure(ocr::model_dir("")), std::string(ocr::kStorageText));
    // Nothing installed: not ready.
    testing_support::TempDir dir;
    EXPECT_FALSE(ocr::model_ready(dir.path()));
}
