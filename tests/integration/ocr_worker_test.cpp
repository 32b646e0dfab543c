// The recognition worker as a process: the real executable, ONNX Runtime and
// the prepared models, pictures rendered here.
#include "support/ocr_worker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <set>

#include "support/hostile_pictures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::ocr_frame;
using testing_support::render_png;
using testing_support::run_worker;

namespace {

const std::string kGeneric =
    "그림에서 글자를 읽지 못했습니다. 다른 앱을 닫거나 그림 크기를 줄인 뒤 다시 시도해 주세요.";
const std::string kTooLarge = "고른 그림의 용량이 50 MB를 넘습니다.";
const std::string kDecode = "그림을 열 수 없습니다. 파일 형식을 확인해 주세요.";
const std::string kRedownload = "파일을 다시 다운로드해 주세요.";

std::string ok(const std::string& text) {
    return R"({"Ok":")" + text + "\"}";
}
std::string err(const std::string& text) {
    return R"({"Err":")" + text + "\"}";
}

fs::path program() {
    return testing_support::bin_dir() / "sorrel-invoke";
}
const fs::path kModels = SORREL_OCR_TEST_MODELS;

testing_support::WorkerRun recognise(const std::string& picture, const fs::path& models = kModels,
                                     const fs::path& executable = program()) {
    return run_worker(executable, {"--ocr-worker", models.string()}, ocr_frame(picture));
}

std::string blank_png() {
    return render_png(300, 200, 30, [](void*) {});
}

// A valid grey PNG of `side` × `side` black pixels: a few hundred kilobytes
// that decode to side² bytes.
std::string png_bomb(std::uint32_t side) {
    return testing_support::png_of_rows(side, side, 8, 0, [](std::uint32_t, std::string&) {});
}

}  // namespace

TEST(OcrWorkerPictures, TextComesBackInReadingOrder) {
    using testing_support::draw_text;
    struct Case {
        const char* name;
        std::string picture;
        std::string expected;
    };
    auto hello = [](void* cr) { draw_text(cr, 20, 85, "HELLO WORLD 2024"); };
    const auto hello_grey = testing_support::render_grey(700, 130, 56, hello);
    // Letters 56 pixels high on pictures detected near their own size: the
    // narrow margin the detection leaves around a line then still shows the
    // blanks between words as spaces, and no word is cut off as a line.
    const Case cases[] = {
        {"one line", render_png(700, 130, 56, hello), "HELLO WORLD 2024"},
        // Decoded by libheif: turned upright, and read on white where the
        // background is transparent.
        {"HEIC", testing_support::heic_of(hello_grey, false), "HELLO WORLD 2024"},
        {"HEIC, transparent", testing_support::heic_of(hello_grey, true), "HELLO WORLD 2024"},
        {"GIF, transparent", testing_support::gif_of(hello_grey, true), "HELLO WORLD 2024"},
        {"paragraph",
         render_png(800, 340, 56,
                    [](void* cr) {
                        draw_text(cr, 20, 100, "HELLO WORLD 2024");
                        draw_text(cr, 20, 200, "OPEN THE DOOR 7");
                        draw_text(cr, 20, 300, "READ 42 PAGES");
                    }),
         "HELLO WORLD 2024\\nOPEN THE DOOR 7\\nREAD 42 PAGES"},
        // The right word stands 4 pixels higher, so it is found first; the
        // two are one row, read as one line.
        {"two words",
         render_png(800, 140, 56,
                    [](void* cr) {
                        draw_text(cr, 20, 94, "LEFT");
                        draw_text(cr, 440, 90, "RIGHT");
                    }),
         "LEFT RIGHT"},
        {"tilted",
         render_png(900, 380, 56,
                    [](void* cr) {
                        testing_support::rotate(cr, 60, 300, -10.0);
                        draw_text(cr, 0, 0, "TILTED LINE 42");
                    }),
         "TILTED LINE 42"},
    };
    for (const auto& c : cases) {
        auto run = recognise(c.picture);
        EXPECT_EQ(run.exit_status, 0) << c.name;
        EXPECT_EQ(run.out, ok(c.expected)) << c.name;
    }
}

TEST(OcrWorkerPictures, WordGapsAndLargeTypeStayOnTheirLines) {
    // Type at its own size, so each line is enlarged to the model's height:
    // the blanks between words must survive that, and the words of a large
    // heading, whose centres lie far apart, must stay one line in order.
    const std::set<std::string> names = {"bold 48", "serif 32", "low contrast", "turned 4"};
    std::size_t tried = 0;
    for (const auto& picture : testing_support::text_pictures()) {
        if (!names.contains(picture.name)) continue;
        ++tried;
        std::string escaped;
        for (char c : picture.truth) escaped += c == '\n' ? std::string("\\n") : std::string{c};
        auto run = recognise(picture.png);
        EXPECT_EQ(run.exit_status, 0) << picture.name;
        EXPECT_EQ(run.out, ok(escaped)) << picture.name;
    }
    EXPECT_EQ(tried, names.size());
}

TEST(OcrWorkerPictures, BlankPictureNeedsNoRecognitionModel) {
    testing_support::TempDir models;
    fs::copy_file(kModels / "paddle-det.onnx", models / "paddle-det.onnx");
    auto run = recognise(blank_png(), models.path());
    EXPECT_EQ(run.out, ok(""));
    EXPECT_EQ(run.exit_status, 0);
}

// The HEIF among them states 64 × 64 over the stream of a 10240 × 10240
// picture: the size decoded refuses it.
TEST(OcrWorkerPictures, UndecodablePicturesAnswerTheFormatText) {
    const std::string stating_small = testing_support::heif_stating(
        testing_support::read_file(fs::path(std::getenv("SORREL_SOURCE_DIR")) /
                                   "tests/fixtures/plain_10240.heic"),
        64, 64);
    ASSERT_FALSE(stating_small.empty());
    for (const std::string& picture : {std::string(), std::string("plain text, not a picture\n"),
                                       png_bomb(20000), stating_small}) {
        auto run = recognise(picture);
        EXPECT_EQ(run.out, err(kDecode)) << picture.size();
        EXPECT_EQ(run.exit_status, 0);
    }
}

// Pictures within the budget whose decoding needs more memory than a
// lowered ceiling leaves: the worker answers the generic text (memory ran
// out, the picture is not at fault) instead of growing.
TEST(OcrWorkerPictures, DecodingPastTheCeilingAnswersTheGenericText) {
    using namespace testing_support;
    struct Case {
        const char* name;
        std::string picture;
    };
    const Case cases[] = {
        {"interlaced 16-bit PNG of 10000 x 10000", png_interlaced_blank(10000, 10000, 16, 6)},
        {"progressive JPEG of 10000 x 10000", jpeg_announcing(jpeg_of(16, 16, true), 10000, 10000)},
    };
    ::setenv("SORREL_TEST_OCR_WORKER_CEILING_MB", "256", 1);  // this test's process only
    for (const auto& c : cases) {
        auto run = recognise(c.picture);
        EXPECT_EQ(run.out, err(kGeneric)) << c.name;
        EXPECT_EQ(run.exit_status, 0) << c.name;
    }
    ::unsetenv("SORREL_TEST_OCR_WORKER_CEILING_MB");
}

// A progressive picture of four components keeps all their coefficients
// until its last scan: at the whole budget they take 8 bytes a pixel, and
// libjpeg still needs room for its own rows beside them.
TEST(OcrWorkerPictures, CmykProgressiveJpegsWithinTheBudgetAreRead) {
    using namespace testing_support;
    const std::string cmyk = jpeg_of(16, 16, true, true);
    for (std::uint16_t side : {9500, 10000}) {
        auto run = recognise(jpeg_announcing(cmyk, side, side));
        EXPECT_EQ(run.out, ok("")) << side;
        EXPECT_EQ(run.exit_status, 0) << side;
    }
}

TEST(OcrWorkerProtocol, FrameLengthLimit) {
    // 50 MiB exactly is read whole (and is no picture); one byte more is
    // refused from the length alone, with standard input still open.
    std::string largest = ocr_frame(std::string(52'428'800, 'x'));
    auto run = run_worker(program(), {"--ocr-worker", kModels.string()}, largest);
    EXPECT_EQ(run.out, err(kDecode));
    std::string over{char(0x01), char(0x00), char(0x20), char(0x03)};  // 52,428,801
    run = run_worker(program(), {"--ocr-worker", kModels.string()}, over);
    EXPECT_EQ(run.out, err(kTooLarge));
    EXPECT_EQ(run.exit_status, 0);
}

TEST(OcrWorkerProtocol, BrokenRequests) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        bool close_input;
    };
    const std::string frame = ocr_frame(blank_png());
    const Case cases[] = {
        {"length cut short", {"--ocr-worker", kModels.string()}, "\x10\x00", true},
        {"picture cut short", {"--ocr-worker", kModels.string()}, frame.substr(0, 40), true},
        // Answered without reading: standard input stays open and empty.
        {"no model folder", {"--ocr-worker"}, "", false},
    };
    for (const auto& c : cases) {
        auto run = run_worker(program(), c.args, c.input, c.close_input);
        EXPECT_EQ(run.out, err(kGeneric)) << c.name;
        EXPECT_EQ(run.exit_status, 0) << c.name;
    }
}

TEST(OcrWorkerProtocol, OnlyTheExactSwitchStartsAWorker) {
    for (const char* arg : {"--ocr-worker=x", "--OCR-WORKER", "--ocr-worker "}) {
        auto run = run_worker(program(), {arg, kModels.string()}, ocr_frame(blank_png()), true);
        // The driver starts instead and refuses the unknown option.
        EXPECT_EQ(run.exit_status, 2) << arg;
        EXPECT_EQ(run.out.find("{\"Ok\""), std::string::npos) << arg;
    }
}

TEST(OcrWorkerProtocol, ClosedInputEndsTheWorkerWithoutReply) {
    auto picture = render_png(
        700, 130, 56, [](void* cr) { testing_support::draw_text(cr, 20, 85, "HELLO WORLD 2024"); });
    auto run = run_worker(program(), {"--ocr-worker", kModels.string()}, ocr_frame(picture), true);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
}

TEST(OcrWorkerRuntime, OldOrMissingLibraryAnswersTheGenericText) {
    const fs::path runtime = testing_support::bin_dir() / "../lib/sorrel/libonnxruntime.so.1";
    struct Case {
        const char* name;
        bool engine;          // the recognition engine in the private folder
        const char* runtime;  // the ONNX Runtime library there, if any
    };
    const Case cases[] = {
        {"old runtime", true, SORREL_FAKE_ONNXRUNTIME},
        {"no runtime", true, nullptr},
        {"no engine", false, runtime.c_str()},
    };
    for (const auto& c : cases) {
        testing_support::TempDir folder;
        fs::create_directories(folder / "bin");
        fs::create_directories(folder / "lib/sorrel");
        fs::copy_file(program(), folder / "bin/sorrel-invoke");
        if (c.engine) fs::copy_file(SORREL_OCR_ENGINE, folder / "lib/sorrel/libsorrel-ocr.so");
        if (c.runtime) fs::copy_file(c.runtime, folder / "lib/sorrel/libonnxruntime.so.1");
        auto run = recognise(blank_png(), kModels, folder / "bin/sorrel-invoke");
        EXPECT_EQ(run.out, err(kGeneric)) << c.name;
        EXPECT_EQ(run.exit_status, 0) << c.name;
    }
}

TEST(OcrWorkerRuntime, DamagedDetectionModelAsksForADownload) {
    testing_support::TempDir models;
    std::string bytes = testing_support::read_file(kModels / "paddle-det.onnx");
    bytes[bytes.size() / 2] ^= 0x01;
    testing_support::write_file(models / "paddle-det.onnx", bytes);
    auto run = recognise(blank_png(), models.path());
    EXPECT_EQ(run.out, err(kRedownload));
}
