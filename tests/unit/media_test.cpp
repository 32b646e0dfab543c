// Picture frames, the insert panel's box rules, picture conversion and the
// device import's core, without a window: the panels are answered by the
// scripted dialogs.
#include "media/media.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webp/encode.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app_menu/menus.hpp"
#include "media/codec.hpp"
#include "media/heif_decoder.hpp"
#include "platform/dialogs_scripted.hpp"
#include "support/frames.hpp"
#include "support/hostile_pictures.hpp"
#include "support/ocr_worker.hpp"
#include "support/pictures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Bytes;
using core::Json;
using media::choice::Boxes;
using testing_support::make_picture;
using testing_support::memory_figure;
using testing_support::parse_picture_frame;
using testing_support::parse_picture_frames;

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A plain white 10240 × 10240 picture encoded once by libheif as heic_of
// encodes (63 KB; making it takes minutes).
std::filesystem::path large_heif() {
    return std::filesystem::path(std::getenv("SORREL_SOURCE_DIR")) /
           "tests/fixtures/plain_10240.heic";
}

class RecordingEvents : public ipc::EventSink {
  public:
    bool emit(std::string_view event, const Json& payload) override {
        sent.emplace_back(std::string(event), core::dump_json(payload));
        return true;
    }
    std::vector<std::pair<std::string, std::string>> sent;
};

}  // namespace

TEST(PictureFrames, InsertFrameCarriesTheSixOptionsInOrderAfterTheName) {
    media::PictureOptions options{.treat_as_char = true, .previous = true};
    Bytes frame = media::frame("그림.png", options, bytes("PNGDATA"));
    const std::string header =
        R"({"name":"그림.png","treatAsChar":true,"mouseSize":false,"caption":false,)"
        R"("fitCell":false,"previous":true,"autoRotate":false})";
    std::string expected = {static_cast<char>(header.size()), 0, 0, 0};
    expected += header + "PNGDATA";
    EXPECT_EQ(text(frame), expected);
}

TEST(PictureFrames, ListHoldsEachFrameAfterItsLengthWithOnlyTheName) {
    auto list = text(media::frames({{"a.png", bytes("1")}, {"b.jpg", bytes("")}}));
    auto parsed = parse_picture_frames(list);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].header, R"({"name":"a.png"})");
    EXPECT_EQ(parsed[0].bytes, "1");
    EXPECT_EQ(parsed[1].header, R"({"name":"b.jpg"})");
    EXPECT_EQ(parsed[1].bytes, "");
    EXPECT_TRUE(media::frames({}).empty());
}

TEST(PictureFrames, NameIsTheLastComponentWithBadBytesReplaced) {
    EXPECT_EQ(media::picture_name("/tmp/사진/IMG.png"), "IMG.png");
    EXPECT_EQ(media::picture_name(std::string("/tmp/a\xff.png")), "a\xEF\xBF\xBD.png");
    EXPECT_EQ(media::picture_name("/tmp/folder/"), "");
    EXPECT_EQ(media::picture_name(""), "");
}

TEST(InsertBoxes, EnableRulesAndAnswerFollowTheCheckedBoxes) {
    struct Case {
        const char* what;
        Boxes checked;
        bool in_cell;
        Boxes enabled;
        media::PictureOptions options;
    };
    const Case cases[] = {
        {"first panel, not in a cell",
         media::choice::kInitial,
         false,
         {false, true, false, true, false, true, true},
         {.treat_as_char = true}},
        {"first panel, in a cell",
         media::choice::kInitial,
         true,
         {false, true, false, true, true, true, true},
         {.treat_as_char = true}},
        {"as a character unchecked while sized by mouse",
         {true, false, true, false, false, false, false},
         true,
         {false, true, true, true, false, false, true},
         {.mouse_size = true}},
        {"previous checked with mouse size and no character: previous is off",
         {true, false, true, false, false, true, false},
         false,
         {false, true, true, true, false, false, true},
         {.mouse_size = true}},
        {"fit cell checked but outside a cell counts as off",
         {false, true, false, true, true, true, true},
         false,
         {false, true, false, true, false, true, true},
         {.treat_as_char = true, .caption = true, .previous = true, .auto_rotate = true}},
        {"mouse size checked but disabled by character counts as off",
         {false, true, true, false, true, false, false},
         true,
         {false, true, false, true, true, true, true},
         {.treat_as_char = true, .fit_cell = true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::choice::enabled(c.checked, c.in_cell), c.enabled) << c.what;
        EXPECT_EQ(media::choice::options(c.checked, c.in_cell), c.options) << c.what;
    }
}

TEST(PicturePanel, ModesOfferTheirTypesAndBoxes) {
    auto insert = media::panel_request(media::choice::kInitial, true, false);
    EXPECT_EQ(insert.message, "그림 넣기");
    EXPECT_EQ(insert.extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "bmp"}));
    EXPECT_FALSE(insert.multiple);
    ASSERT_EQ(insert.boxes.size(), 7u);
    std::vector<std::pair<std::string, int>> layout;
    for (const auto& box : insert.boxes) layout.emplace_back(box.label, box.column);
    EXPECT_EQ(layout, (std::vector<std::pair<std::string, int>>{
                          {"문서에 포함", 0},
                          {"글자처럼 취급", 1},
                          {"마우스로 크기 지정", 2},
                          {"캡션에 파일 이름 넣기", 0},
                          {"셀 크기에 맞추어 삽입", 1},
                          {"앞 개체 속성 적용", 2},
                          {"촬영 정보 반영하여 자동 회전", 0},
                      }));

    auto recognition = media::panel_request(media::choice::kInitial, false, false);
    EXPECT_EQ(recognition.message, "그림에서 글자 가져오기");
    EXPECT_EQ(recognition.extensions.size(), 10u);
    EXPECT_TRUE(recognition.multiple);
    EXPECT_TRUE(recognition.boxes.empty());
}

TEST(PicturePanel, UnreadableChoiceAnswersTheSystemErrorAndCancelAnswersNothing) {
    testing_support::TempDir dir;
    media::State state;
    platform::ScriptedDialogs dialogs(
        platform::ScriptedDialogs::paths({(dir.path() / "missing.png").string(), ""}));
    auto missing = media::pick_picture(dialogs, state, true, false, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto cancelled = media::pick_picture(dialogs, state, false, false, {});
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->empty());
}

// A FIFO or device in a picture's place is refused without a read, with the
// sentence documents get for it.
TEST(PicturePanel, NonRegularChoicesAnswerTheReadingSentence) {
    testing_support::TempDir dir;
    const auto fifo = dir.path() / "fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto device = dir.path() / "device.png";
    std::filesystem::create_symlink("/dev/zero", device);
    const std::string expected = "파일을 읽지 못했습니다. 다시 열어 주세요. (InvalidInput)";
    media::State state;
    for (const auto& path : {fifo, device}) {
        for (bool insert : {true, false}) {
            platform::ScriptedDialogs dialogs(platform::ScriptedDialogs::paths({path.string()}));
            auto picked = media::pick_picture(dialogs, state, insert, false, {});
            ASSERT_FALSE(picked) << path << " insert " << insert;
            EXPECT_EQ(picked.error().message, expected) << path << " insert " << insert;
        }
        platform::ScriptedDialogs dialogs(platform::ScriptedDialogs::paths({path.string()}));
        auto photo = media::pick_photo(dialogs, {});
        ASSERT_FALSE(photo) << path;
        EXPECT_EQ(photo.error().message, expected) << path;
    }
}

// The photo picker and the device import convert through one decoder: of a
// GIF only its first image is read, and a header announcing more than the
// pixel budget is refused before any pixel is made.
TEST(PictureBytes, HostilePicturesAreBoundedBeforeTheyAreDecoded) {
    using namespace testing_support;
    struct Case {
        const char* name;
        std::string bytes;
        std::pair<int, int> size;  // {0, 0}: refused
    };
    const Case cases[] = {
        {"10,000 frames", gif_frames(200, 200, 10000), {200, 200}},
        {"frames after the first damaged", gif_frames(200, 200, 3, true), {200, 200}},
        {"GIF announcing past the budget", gif_announcing(10001, 10000), {0, 0}},
        {"BMP announcing past the budget", bmp_announcing(10001, 10000), {0, 0}},
        {"TIFF announcing past the budget", tiff_announcing(10001, 10000), {0, 0}},
    };
    for (const auto& c : cases) {
        auto converted = media::picture_bytes(bytes(c.bytes));
        if (c.size == std::pair{0, 0}) {
            EXPECT_EQ(converted ? "a " + converted->extension : converted.error().message,
                      media::kUnreadablePhotoText)
                << c.name;
        } else {
            EXPECT_EQ(converted ? converted->extension : converted.error().message, "jpg")
                << c.name;
            const auto size = converted ? picture_size(text(converted->bytes)) : std::pair{-1, -1};
            EXPECT_EQ(size, c.size) << c.name;
        }
    }
}

// Each picture announces more than the budget where its decoder reads the
// size, and little where a hand parser looks. It is refused without a pixel
// made (the peak resident memory stays where it was) and without a byte read
// past its end (a page no one may read follows it).
TEST(PictureDecoding, SizeIsCheckedWhereTheDecoderReadsIt) {
    for (const auto& c : testing_support::misleading_pictures()) {
        testing_support::GuardedBytes guarded(c.bytes);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        const std::uint64_t before = memory_figure("VmRSS:");
        auto decoded = media::decode(guarded.bytes());
        EXPECT_FALSE(decoded) << c.name;
        EXPECT_LT(memory_figure("VmHWM:") - before, 32u << 20) << c.name;
    }
}

// A HEIC past the budget is refused without the program holding a pixel of
// it, one within it still becomes a JPEG. The large one (large_heif) is
// refused by the size its boxes state, or, when they state 64 × 64 over the
// same stream, by the size the HEIF decoder made of it in its own process.
TEST(PictureBytes, HeifPastTheBudgetIsRefusedWithoutTheProgramHoldingIt) {
    const testing_support::GreyPicture grey{64, 48, std::vector<std::uint8_t>(64 * 48, 200)};
    const std::string small = testing_support::heic_of(grey, false);
    const auto large = large_heif();
    testing_support::TempDir dir;
    const auto stating_small = dir.path() / "stating_64.heic";
    const std::string stated =
        testing_support::heif_stating(testing_support::read_file(large), 64, 64);
    ASSERT_FALSE(stated.empty());
    testing_support::write_file(stating_small, stated);
    for (const auto& path : {large, stating_small}) {
        platform::ScriptedDialogs dialogs(platform::ScriptedDialogs::paths({path.string()}));
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        const std::uint64_t before = memory_figure("VmRSS:");
        auto photo = media::pick_photo(dialogs, {});
        EXPECT_EQ(photo ? "a frame" : photo.error().message, media::kUnreadablePhotoText) << path;
        EXPECT_LT(memory_figure("VmHWM:") - before, 64u << 20) << path;
    }

    auto converted = media::picture_bytes(bytes(small));
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_EQ(converted->extension, "jpg");
    EXPECT_EQ(testing_support::picture_size(text(converted->bytes)), std::make_pair(64, 48));
}

// HEIF decoders run one at a time, whoever asks. A picture whose boxes state
// 64 × 64 over a 10240 × 10240 stream keeps its decoder busy for seconds;
// pictures asked for meanwhile wait without a decoder of their own, one
// stopped while it waits ends before the running decoder does and starts
// none, and the others convert in turn once the first is stopped.
TEST(PictureBytes, HeifDecodersRunOneAtATime) {
    const std::string slow =
        testing_support::heif_stating(testing_support::read_file(large_heif()), 64, 64);
    ASSERT_FALSE(slow.empty());
    const testing_support::GreyPicture grey{64, 48, std::vector<std::uint8_t>(64 * 48, 200)};
    const std::string small = testing_support::heic_of(grey, false);

    // Every decoder this process has had live at once, sampled until `done`.
    auto live_decoders = [self = ::getpid()] {
        return testing_support::pids_naming("--heif-decoder", self);
    };
    std::atomic<bool> done{false};
    std::set<int> seen;
    std::size_t most_at_once = 0;
    std::thread sampler([&] {
        while (!done) {
            auto live = live_decoders();
            most_at_once = std::max(most_at_once, live.size());
            seen.insert(live.begin(), live.end());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto convert = [](const std::string& heif, std::stop_token stop) {
        return std::async(std::launch::async, [&heif, stop] {
            return media::reencode(bytes(heif), media::Encoding::jpeg, stop);
        });
    };

    std::stop_source first_stop;
    auto first = convert(slow, first_stop.get_token());
    std::set<int> running;
    for (int i = 0; i < 30'000 && (running = live_decoders()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(running.size(), 1u);

    auto second = convert(small, {});
    auto third = convert(small, {});
    std::stop_source waiting_stop;
    auto waiting = convert(small, waiting_stop.get_token());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    waiting_stop.request_stop();
    auto stopped = waiting.get();
    EXPECT_EQ(stopped ? "a picture" : "error " + std::to_string(int(stopped.error())),
              "error " + std::to_string(int(media::CodecError::stopped)));
    // It did not wait for the running decoder, and none was started for it.
    EXPECT_EQ(live_decoders(), running);

    first_stop.request_stop();
    auto refused = first.get();
    EXPECT_TRUE(!refused && refused.error() == media::CodecError::stopped);
    for (auto* converted : {&second, &third}) {
        auto jpeg = converted->get();
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(testing_support::picture_size(text(*jpeg)), std::make_pair(64, 48));
    }
    done = true;
    sampler.join();
    EXPECT_EQ(most_at_once, 1u);
    // At most the first picture's and the two converted ones'.
    EXPECT_LE(seen.size(), 3u);
}

// Only the types the program names are read: other bytes never reach
// whatever loaders the machine has installed.
TEST(PictureBytes, OtherTypesAreRefused) {
    const std::string others[] = {
        "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'/>",
        "P5\n40 20\n255\n" + std::string(800, '\x80'),
        "/* XPM */\nstatic char *x[] = {\"2 1 1 1\", \". c #000000\", \"..\"};\n",
    };
    for (const std::string& other : others) {
        auto converted = media::picture_bytes(bytes(other));
        EXPECT_EQ(converted ? "a " + converted->extension : converted.error().message,
                  media::kUnreadablePhotoText)
            << other.substr(0, 9);
    }
}

TEST(PictureBytes, WebpBecomesJpeg) {
    std::vector<std::uint8_t> rgb(12 * 7 * 3, 0x80);
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), 12, 7, 12 * 3, &encoded);
    ASSERT_GT(size, 0u);
    const std::string webp(reinterpret_cast<char*>(encoded), size);
    WebPFree(encoded);
    auto converted = media::picture_bytes(bytes(webp));
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_EQ(converted->extension, "jpg");
    EXPECT_EQ(testing_support::picture_size(text(converted->bytes)), std::make_pair(12, 7));
}

// A progressive JPEG (not starting FF D8 FF, so converted) that repeats its
// last scan far past what encoders write is refused, and so is a conversion
// its command stopped; the same picture with its own scans converts.
TEST(PictureBytes, ConversionWorkIsBounded) {
    using namespace testing_support;
    const std::string progressive = jpeg_of(64, 48, true);
    const std::string own_scans = jpeg_repeating_scans(progressive, 0);
    auto converted = media::picture_bytes(bytes(own_scans));
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_EQ(picture_size(text(converted->bytes)), std::make_pair(64, 48));

    auto repeated = media::picture_bytes(bytes(jpeg_repeating_scans(progressive, 2000)));
    EXPECT_EQ(repeated ? "converted" : repeated.error().message, media::kUnreadablePhotoText);

    std::stop_source stop;
    stop.request_stop();
    auto stopped = media::picture_bytes(bytes(own_scans), stop.get_token());
    EXPECT_EQ(stopped ? "converted" : stopped.error().message, media::kUnreadablePhotoText);
}

TEST(PictureBytes, JpegAndPngKeptOtherFormatsBecomeJpeg) {
    const std::string png = make_picture("png");
    const std::string jpeg = make_picture("jpeg");
    auto kept_png = media::picture_bytes(bytes(png));
    ASSERT_TRUE(kept_png);
    EXPECT_EQ(kept_png->extension, "png");
    EXPECT_EQ(text(kept_png->bytes), png);
    auto kept_jpeg = media::picture_bytes(bytes(jpeg));
    ASSERT_TRUE(kept_jpeg);
    EXPECT_EQ(kept_jpeg->extension, "jpg");
    EXPECT_EQ(text(kept_jpeg->bytes), jpeg);

    for (const char* format : {"tiff", "bmp"}) {
        auto converted = media::picture_bytes(bytes(make_picture(format, 12, 7)));
        ASSERT_TRUE(converted) << format;
        EXPECT_EQ(converted->extension, "jpg");
        EXPECT_EQ(testing_support::picture_size(text(converted->bytes)), std::make_pair(12, 7));
        EXPECT_EQ(text(converted->bytes).substr(0, 3), "\xFF\xD8\xFF");
    }

    auto garbage = media::picture_bytes(bytes("not a picture at all"));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message, media::kUnreadablePhotoText);
}

// One test: the import's flag is the process's own.
TEST(DeviceImport, AcceptsOnlyWhileTheMenusEnableItsItemAndKeepsTheLastPicture) {
    app_menu::DeviceImport import;
    RecordingEvents events;
    media::State state;
    EXPECT_TRUE(state.take_device_picture().empty());
    EXPECT_EQ(media::device_import::install(),
              "nearby-device camera import is not available on this system");

    auto menus = [](std::optional<bool> disabled) {
        app_menu::AppMenu insert{"insert", "입력", {}};
        insert.items.push_back(app_menu::SeparatorItem{});
        if (disabled)
            insert.items.push_back(
                app_menu::CommandItem{"insert/insert.iphone", "iPhone", {}, *disabled});
        return std::vector<app_menu::AppMenu>{insert};
    };
    const char* types[] = {"public.png", "public.jpeg", "public.tiff"};
    auto accepts_any = [&] {
        bool any = false;
        for (const char* type : types)
            any = any || media::device_import::accepts(import, std::nullopt, type);
        return any;
    };
    EXPECT_FALSE(accepts_any()) << "before any menu installation";
    import.mark(menus(true));
    EXPECT_FALSE(accepts_any()) << "item disabled";
    import.mark(menus(false));
    for (const char* type : types)
        EXPECT_TRUE(media::device_import::accepts(import, std::nullopt, type));
    EXPECT_FALSE(media::device_import::accepts(import, std::string("public.png"), "public.png"));
    EXPECT_FALSE(media::device_import::accepts(import, std::nullopt, "public.gif"));
    import.mark(menus(std::nullopt));
    EXPECT_TRUE(accepts_any()) << "an installation without the item leaves the flag";

    const std::string tiff = make_picture("tiff", 5, 4);
    const std::string png = make_picture("png", 3, 2);
    auto only = [](std::string type, std::string data) {
        return [type, data](std::string_view asked) -> std::optional<Bytes> {
            if (asked != type) return std::nullopt;
            return bytes(data);
        };
    };
    ASSERT_TRUE(media::device_import::read_selection(only("public.tiff", tiff), events, state));
    ASSERT_TRUE(media::device_import::read_selection(only("public.png", png), events, state));
    EXPECT_FALSE(media::device_import::read_selection(only("public.gif", png), events, state));
    EXPECT_FALSE(
        media::device_import::read_selection(only("public.tiff", "broken picture"), events, state));

    using Sent = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(events.sent, (Sent{{"app-menu-command", R"({"id":"insert.iphone"})"},
                                 {"app-menu-command", R"({"id":"insert.iphone"})"}}));
    auto frame = parse_picture_frame(text(state.take_device_picture()));
    EXPECT_EQ(frame.header, R"({"name":"iPhone.png"})");
    EXPECT_EQ(frame.bytes, png);
    EXPECT_TRUE(state.take_device_picture().empty());

    ASSERT_TRUE(media::device_import::read_selection(only("public.tiff", tiff), events, state));
    auto converted = parse_picture_frame(text(state.take_device_picture()));
    EXPECT_EQ(converted.header, R"({"name":"iPhone.jpg"})");
    EXPECT_EQ(testing_support::picture_size(converted.bytes), std::make_pair(5, 4));
}

// HEIF is decoded by this executable started again as the HEIF decoder, as
// the program does it: the test program serves that role too.
int main(int argc, char** argv) {
    if (media::run_heif_decoder_if_requested(argc, argv)) return 0;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
