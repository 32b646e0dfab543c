// The clipboard commands over the in-memory clipboard: the content answer's
// shape, busy retries, the sequence check around a picture read, copied
// files, TIFF pictures, and the picture body a copy sends.
#include "clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include "platform/clipboard_memory.hpp"
#include "support/dispatch.hpp"
#include "support/hostile_pictures.hpp"
#include "support/pictures.hpp"

namespace {

using core::Bytes;
using core::Json;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

std::string u32(std::uint32_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
    return out;
}

class ClipboardCommands : public ::testing::Test {
  protected:
    ClipboardCommands() { clipboard::register_commands(registry, {board, blocking}); }

    ipc::Answer call(const std::string& name, ipc::Payload payload = Json::object()) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(payload);
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
    std::string sequence() { return std::to_string(board.change_count()); }

    platform::MemoryClipboard board;
    ipc::Registry registry;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 4}};
    core::TaskPool tasks{{.name = "task", .max_threads = 4}};
    ipc::Dispatcher dispatcher{registry, tasks};
};

}  // namespace

TEST_F(ClipboardCommands, ContentAnswersFourKeysInOrder) {
    auto empty = call("read_clipboard_content");
    ASSERT_FALSE(empty.is_error()) << empty.json;
    EXPECT_EQ(core::dump_json(empty.json),
              R"({"text":null,"html":null,"sequence":")" + sequence() + R"(","textError":null})");

    board.set({{"text/html", bytes("<b>굵게</b>")}, {"text/plain", bytes("굵게")}});
    auto full = call("read_clipboard_content");
    EXPECT_EQ(core::dump_json(full.json), R"({"text":"굵게","html":"<b>굵게</b>","sequence":")" +
                                              sequence() + R"(","textError":null})");
}

TEST_F(ClipboardCommands, BusyClipboardIsRetriedWithinItsPhase) {
    board.set({{"text/plain", bytes("잠깐")}});
    board.make_busy(3);  // 75 ms of retries while opening
    auto retried = call("read_clipboard_content");
    EXPECT_EQ(retried.json["text"], "잠깐") << retried.json;

    board.make_busy(1'000'000);  // still busy when the phase ends
    auto busy = call("read_clipboard_content");
    ASSERT_TRUE(busy.is_error());
    EXPECT_EQ(busy.json, clipboard::kBusyText);
}

TEST_F(ClipboardCommands, PictureIsCheckedAgainstTheSequence) {
    const std::string png = testing_support::make_picture("png");
    board.set({{"image/png", bytes(png)}});
    EXPECT_EQ(call("read_clipboard_picture").json, clipboard::kChangedText);
    EXPECT_EQ(call("read_clipboard_picture", Json{{"sequence", nullptr}}).json,
              clipboard::kChangedText);
    std::string seen = sequence();
    board.set({{"image/png", bytes(png)}});
    EXPECT_EQ(call("read_clipboard_picture", Json{{"sequence", seen}}).json,
              clipboard::kChangedText);
    auto current = call("read_clipboard_picture", Json{{"sequence", sequence()}});
    ASSERT_EQ(current.kind, ipc::Answer::Kind::raw) << current.json;
    EXPECT_EQ(text(current.bytes), png);
}

TEST_F(ClipboardCommands, CopiedFilesGiveNoPictureAndTiffBecomesPng) {
    const std::string png = testing_support::make_picture("png");
    for (const char* files : {"text/uri-list", "x-special/gnome-copied-files"}) {
        board.set({{files, bytes("file:///tmp/a.png\r\n")}, {"image/png", bytes(png)}});
        auto answer = call("read_clipboard_picture", Json{{"sequence", sequence()}});
        EXPECT_EQ(answer.kind, ipc::Answer::Kind::raw) << files;
        EXPECT_TRUE(answer.bytes.empty()) << files;
    }
    board.set({{"image/tiff", bytes(testing_support::make_picture("tiff", 9, 4))}});
    auto converted = call("read_clipboard_picture", Json{{"sequence", sequence()}});
    EXPECT_EQ(text(converted.bytes).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(testing_support::picture_size(text(converted.bytes)), std::make_pair(9, 4));
    board.set({{"text/plain", bytes("글")}});
    auto none = call("read_clipboard_picture", Json{{"sequence", sequence()}});
    EXPECT_EQ(none.kind, ipc::Answer::Kind::raw);
    EXPECT_TRUE(none.bytes.empty());
}

TEST_F(ClipboardCommands, TiffAnnouncingMoreThanThePixelBudgetGivesNoPicture) {
    board.set({{"image/tiff", bytes(testing_support::tiff_announcing(10001, 10000))}});
    auto answer = call("read_clipboard_picture", Json{{"sequence", sequence()}});
    EXPECT_EQ(answer.kind, ipc::Answer::Kind::raw) << answer.json;
    EXPECT_TRUE(answer.bytes.empty());
}

// What the clipboard labels TIFF is read only as a picture type the program
// names: an SVG there never reaches the machine's SVG loader.
TEST_F(ClipboardCommands, OtherTypesUnderTheTiffTargetGiveNoPicture) {
    board.set({{"image/tiff",
                bytes("<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'/>")}});
    auto answer = call("read_clipboard_picture", Json{{"sequence", sequence()}});
    EXPECT_EQ(answer.kind, ipc::Answer::Kind::raw) << answer.json;
    EXPECT_TRUE(answer.bytes.empty());
}

TEST_F(ClipboardCommands, PictureWriteOffersHtmlTextAndPngInThatOrder) {
    std::string body = u32(6) + "그림" + u32(9) + "<img src>" + "\x89PNG-bytes";
    auto written = call("write_clipboard_picture", bytes(body));
    EXPECT_EQ(written.json, nullptr);
    using Content = platform::MemoryClipboard::Content;
    EXPECT_EQ(board.content(), (Content{{"text/html", bytes("<img src>")},
                                        {"text/plain", bytes("그림")},
                                        {"image/png", bytes("\x89PNG-bytes")}}));

    ASSERT_EQ(call("write_clipboard_picture", bytes(u32(0) + u32(0))).json, nullptr);
    EXPECT_EQ(board.content(), (Content{{"text/html", {}}, {"text/plain", {}}, {"image/png", {}}}));
}

TEST_F(ClipboardCommands, BadPictureBodiesAreRefused) {
    struct Case {
        const char* what;
        ipc::Payload body;
        std::string error;
    };
    const Case cases[] = {
        {"arguments as JSON", Json{{"text", "a"}}, std::string(clipboard::kJsonBodyText)},
        {"three bytes", bytes("\x01\x00\x00"), std::string(clipboard::kTruncatedText)},
        {"ten bytes announced, five sent", bytes(u32(10) + "12345"),
         std::string(clipboard::kTruncatedText)},
        {"html cut short", bytes(u32(1) + "a" + u32(4) + "<b>"),
         std::string(clipboard::kTruncatedText)},
        {"text with a stray continuation byte", bytes(u32(4) + "ab\x80z" + u32(0)),
         "invalid utf-8 sequence of 1 bytes from index 2"},
        {"html with a broken three-byte character", bytes(u32(0) + u32(4) + "<\xEA\xB0z"),
         "invalid utf-8 sequence of 2 bytes from index 1"},
        {"text ending inside a character", bytes(u32(3) + "a\xEA\xB0" + u32(0)),
         "incomplete utf-8 byte sequence from index 1"},
    };
    board.set({{"text/plain", bytes("그대로")}});
    for (const auto& c : cases) {
        auto answer = call("write_clipboard_picture", c.body);
        ASSERT_TRUE(answer.is_error()) << c.what;
        EXPECT_EQ(answer.json, c.error) << c.what;
    }
    EXPECT_EQ(board.content(),
              (platform::MemoryClipboard::Content{{"text/plain", bytes("그대로")}}));
}
