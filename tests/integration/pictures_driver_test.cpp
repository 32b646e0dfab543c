// Picture commands through the headless driver, its `--pick` answering the
// panels: the recognition mode's 50 MiB budget, an insert of a large
// picture, and photos converted by what they hold (a HEIC made with
// heif-enc comes back as JPEG).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "support/driver_session.hpp"
#include "support/frames.hpp"
#include "support/pictures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::DriverSession;
using testing_support::parse_picture_frame;
using testing_support::parse_picture_frames;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Sends pick commands to a headless driver and checks the picture frames or error texts it answers
// with. Each test writes its files to a temp directory and names them as picks. answer_of starts a
// session for one request, raw_of decodes the base64 `raw` field, and the frame parsers split the
// bytes into a JSON header and the picture. The test of a missing `options` keeps one session open
// over two requests, because it checks what the first leaves behind.
constexpr std::uintmax_t kMiB = 1024 * 1024;

// A file of `size` bytes of zeros (the commands do not look inside).
fs::path sized(const fs::path& dir, const std::string& name, std::uintmax_t size) {
    fs::path path = dir / name;
    write_file(path, "");
    // Growing the empty file fills it with zeros without writing them from memory, so pictures of
    // tens of MiB are cheap to make.
    fs::resize_file(path, size);
    return path;
}

// The answer of one command with the given picks.
Json answer_of(const TempDir& data, const std::vector<std::string>& picks, const Json& request) {
    std::vector<std::string> options{"--data-dir", (data.path() / "data").string()};
    for (const auto& pick : picks) {
        // Each pick gets its own flag, while several paths for one panel go into a single pick,
        // joined by newlines.
        options.push_back("--pick");
        options.push_back(pick);
    }
    // The session ends with this call, so a pick left over cannot answer a later request.
    DriverSession session(options);
    return session.call(request, std::chrono::seconds(120));
}

// An answer without `raw` records a failure and gives an empty string, so the caller goes on to
// parse nothing. Base64 that does not decode also gives an empty string.
std::string raw_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("raw")) << answer.dump().substr(0, 300);
    // EXPECT_TRUE does not leave the function, so the missing key has to be caught before it is
    // read below.
    if (!answer.contains("raw")) return {};
    auto bytes = core::base64_decode(answer["raw"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

Json pick_picture(bool options) {
    return Json{{"cmd", "pick_picture"}, {"args", {{"options", options}}}};
}

}  // namespace

TEST(PicturePicks, RecognitionTakesFiftyMiBInAllAndNotOneByteMore) {
    TempDir dir;
    fs::path a = sized(dir.path(), "a.png", 30 * kMiB);
    fs::path b = sized(dir.path(), "b.jpg", 20 * kMiB);
    // With a.png this makes 52,428,801 bytes, one more than 50 * 1024 * 1024.
    fs::path over = sized(dir.path(), "c.jpg", 20 * kMiB + 1);

    auto list = parse_picture_frames(
        raw_of(answer_of(dir, {a.string() + "\n" + b.string()}, pick_picture(false))));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].header, R"({"name":"a.png"})");
    EXPECT_EQ(list[0].bytes.size(), 30 * kMiB);
    EXPECT_EQ(list[1].header, R"({"name":"b.jpg"})");
    EXPECT_EQ(list[1].bytes.size(), 20 * kMiB);

    // The whole pick is refused: a.png would fit alone, yet no frame comes back for it.
    EXPECT_EQ(answer_of(dir, {a.string() + "\n" + over.string()}, pick_picture(false)),
              (Json{{"err", "고른 그림의 용량이 50 MB를 넘습니다."}}));
}

TEST(PicturePicks, InsertTakesALargePictureWithTheRememberedOptions) {
    TempDir dir;
    // At 60 MiB the file is over the recognition budget, which shows that an insert is not held to
    // it.
    fs::path big = sized(dir.path(), "큰 그림.png", 60 * kMiB);
    auto frame = parse_picture_frame(raw_of(answer_of(dir, {big.string()}, pick_picture(true))));
    EXPECT_EQ(frame.header,
              R"({"name":"큰 그림.png","treatAsChar":true,"mouseSize":false,"caption":false,)"
              R"("fitCell":false,"previous":false,"autoRotate":false})");
    EXPECT_EQ(frame.bytes.size(), 60 * kMiB);
}

TEST(PicturePicks, MissingOptionsIsRefusedBeforeAnyPanel) {
    TempDir dir;
    fs::path pic = sized(dir.path(), "a.png", 10);
    // One session serves both requests, unlike answer_of, so the single pick can outlast the
    // refused one.
    DriverSession session({"--data-dir", (dir.path() / "data").string(), "--pick", pic.string()});
    Json missing = session.call(Json{{"cmd", "pick_picture"}, {"args", Json::object()}});
    ASSERT_TRUE(missing.contains("err")) << missing;
    EXPECT_NE(missing["err"].get<std::string>().find("options"), std::string::npos) << missing;
    // The pick is still there for the next panel: none was shown.
    auto frames = parse_picture_frames(raw_of(session.call(pick_picture(false))));
    ASSERT_EQ(frames.size(), 1u);
}

TEST(PhotoPicks, HeicBecomesJpegPngIsKeptCancelAnswersNothing) {
    TempDir dir;
    const std::string png = testing_support::make_picture("png", 64, 48, 0x20a040ff);
    fs::path source = dir.path() / "source.png";
    write_file(source, png);
    fs::path heic = dir.path() / "IMG_0001.heic";
    auto made = testing_support::run_process("/usr/bin/heif-enc",
                                             {source.string(), "-o", heic.string()}, "");
    ASSERT_EQ(made.exit_status, 0) << made.err;
    fs::path kept = dir.path() / "screen.png";
    // The same bytes as source.png, so the answer can be compared with `png` byte for byte.
    write_file(kept, png);

    auto pick_photo = Json{{"cmd", "pick_photo"}, {"args", Json::object()}};
    auto photo = parse_picture_frame(raw_of(answer_of(dir, {heic.string()}, pick_photo)));
    EXPECT_EQ(photo.header, R"({"name":"IMG_0001.jpg"})");
    // A JPEG starts with these three bytes. The new name alone would not prove that the content
    // was converted.
    EXPECT_EQ(photo.bytes.substr(0, 3), "\xFF\xD8\xFF");
    // The sides differ, so a picture turned on its side would fail here.
    EXPECT_EQ(testing_support::picture_size(photo.bytes), std::make_pair(64, 48));

    auto same = parse_picture_frame(raw_of(answer_of(dir, {kept.string()}, pick_photo)));
    EXPECT_EQ(same.header, R"({"name":"screen.png"})");
    EXPECT_EQ(same.bytes, png);

    // An empty pick plays the cancelled panel: the answer is an empty `raw`, not an error.
    EXPECT_EQ(answer_of(dir, {""}, pick_photo), (Json{{"raw", ""}}));
}
