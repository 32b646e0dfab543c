// The clipboard commands of the window program on a desktop of the test's
// own, with xclip (and a small GTK owner of our own) as the other programs:
// the content answer, pictures read back byte for byte against the
// sequence, TIFF turned into PNG, copied files giving no picture, a change
// between the two reads, and a copied picture offered as HTML, text and PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "support/pictures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/page.hpp"
#include "window/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing_support::TempDir;
using testing_support::write_file;
using window_testing::Child;
using window_testing::eventually;
using window_testing::Program;
using window_testing::Session;

std::string u32(std::uint32_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
    return out;
}

class Clipboard : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(program.page_ready()) << program.log(); }

    std::vector<std::string> display() const { return {"DISPLAY=" + session.x.display()}; }

    // read_clipboard_content as the page gets it: {"ok": …} or {"err": …}.
    Json content() {
        return window_testing::page_value(
            program,
            "const r = await __sorrel.request('read_clipboard_content', {});"
            "return r.ok ? {ok: r.value} : {err: r.value};");
    }
    // read_clipboard_picture: {"ok": Base64 of the bytes} or {"err": …}.
    Json picture(const Json& sequence) {
        Json args = sequence.is_null() ? Json::object() : Json{{"sequence", sequence}};
        return window_testing::page_value(
            program, "const r = await __sorrel.request('read_clipboard_picture', " + args.dump() +
                         ");"
                         "if (!r.ok) return {err: r.value};"
                         "const b = new Uint8Array(r.value); let s = '';"
                         "for (let i = 0; i < b.length; i += 0x8000)"
                         "  s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));"
                         "return {ok: btoa(s)};");
    }
    // The picture that goes with the clipboard's current content (read with
    // the sequence of that content), once it satisfies `ready`: another
    // program's copy reaches us a moment after it is made.
    std::string picture_when(const std::function<bool(const std::string&)>& ready) {
        std::string bytes;
        EXPECT_TRUE(eventually(
            [&] {
                Json now = content();
                if (!now.contains("ok")) return false;
                Json got = picture(now["ok"]["sequence"]);
                if (!got.contains("ok")) return false;
                auto decoded = core::base64_decode(got["ok"].get<std::string>());
                bytes.assign(decoded->begin(), decoded->end());
                return ready(bytes);
            },
            10s));
        return bytes;
    }
    Json write(const std::string& body) {
        return window_testing::page_value(
            program, "const raw = atob('" + core::base64_encode(core::as_bytes(body)) +
                         "'); const u = new Uint8Array(raw.length);"
                         "for (let i = 0; i < raw.length; i++) u[i] = raw.charCodeAt(i);"
                         "const r = await __sorrel.request('write_clipboard_picture', u);"
                         "return r.ok ? {ok: r.value} : {err: r.value};");
    }

    // xclip owning the clipboard with `bytes` as `target` until replaced.
    Child offer(const std::string& target, const std::string& bytes) {
        fs::path file = home.path() / ("offer-" + std::to_string(++offers_));
        write_file(file, bytes);
        auto env = display();
        return Child({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                      file.string()},
                     env, {}, home.path() / ("xclip-" + std::to_string(offers_) + ".log"));
    }
    // What xclip reads from the clipboard as `target`, byte for byte.
    std::string read_as(const std::string& target) {
        fs::path out = home.path() / "read.out";
        auto r = testing_support::run_process(
            "/bin/sh",
            {"-c", "xclip -o -selection clipboard -t '" + target + "' > " + out.string()}, "", 30s,
            display());
        EXPECT_EQ(r.exit_status, 0) << target << ": " << r.err;
        return testing_support::read_file(out);
    }

    TempDir home;
    Session session{home.path()};
    Program program{session, {}};

  private:
    int offers_ = 0;
};

}  // namespace

TEST_F(Clipboard, ContentAnswersTextAndHtmlOfOtherPrograms) {
    Json empty = content();
    ASSERT_TRUE(empty.contains("ok")) << empty;
    std::vector<std::string> keys;
    for (const auto& [key, value] : empty["ok"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "html", "sequence", "textError"}));
    EXPECT_EQ(empty["ok"]["text"], nullptr);
    EXPECT_EQ(empty["ok"]["html"], nullptr);
    EXPECT_EQ(empty["ok"]["textError"], nullptr);
    EXPECT_TRUE(empty["ok"]["sequence"].is_string());

    Child text = offer("UTF8_STRING", "붙여 넣을 글");
    EXPECT_TRUE(eventually([&] { return content()["ok"]["text"] == "붙여 넣을 글"; }, 10s));
    Child html = offer("text/html", "<p>문단</p>");
    EXPECT_TRUE(eventually([&] { return content()["ok"]["html"] == "<p>문단</p>"; }, 10s));
}

TEST_F(Clipboard, PicturesComeBackAsPngCheckedAgainstTheSequence) {
    const std::string png = testing_support::make_picture("png", 40, 30);
    Child owner = offer("image/png", png);
    EXPECT_EQ(picture_when([&](const std::string& got) { return got == png; }), png);

    // A TIFF-only clipboard answers a PNG of the same picture.
    Child tiff = offer("image/tiff", testing_support::make_picture("tiff", 21, 13));
    std::string converted = picture_when([](const std::string& got) {
        return testing_support::picture_size(got) == std::make_pair(21, 13);
    });
    EXPECT_EQ(converted.substr(0, 4), "\x89PNG");

    // Without the sequence, or after another copy, the page must read again.
    EXPECT_EQ(picture(nullptr), (Json{{"err", "클립보드 내용이 바뀌었습니다. 다시 붙여 주세요"}}));
    Json before = content();
    ASSERT_TRUE(before.contains("ok")) << before;
    Child changed = offer("UTF8_STRING", "새 글");
    EXPECT_TRUE(eventually(
        [&] {
            return picture(before["ok"]["sequence"]) ==
                   Json{{"err", "클립보드 내용이 바뀌었습니다. 다시 붙여 주세요"}};
        },
        10s));
    EXPECT_TRUE(eventually([&] { return content()["ok"]["text"] == "새 글"; }, 10s));
}

TEST_F(Clipboard, CopiedFilesGiveNoPictureEvenBesideAnIcon) {
    fs::path icon = home.path() / "icon.png";
    write_file(icon, testing_support::make_picture("png"));
    Json empty = content();
    ASSERT_TRUE(empty.contains("ok")) << empty;
    auto env = display();
    Child files({SORREL_CLIPBOARD_OWNER, "file:///home/user/a.hwp", icon.string()}, env, {},
                home.path() / "owner.log");
    ASSERT_TRUE(eventually([&] {
        auto r = testing_support::run_process("/usr/bin/xclip",
                                              {"-o", "-selection", "clipboard", "-t", "TARGETS"},
                                              "", 30s, display());
        return std::find(r.lines.begin(), r.lines.end(), "text/uri-list") != r.lines.end();
    }));
    // The answer is empty, with the sequence of the files' copy (not the
    // empty clipboard's).
    std::string got = "not read";
    EXPECT_TRUE(eventually(
        [&] {
            Json now = content();
            if (!now.contains("ok") || now["ok"]["sequence"] == empty["ok"]["sequence"])
                return false;
            Json answer = picture(now["ok"]["sequence"]);
            if (!answer.contains("ok")) return false;
            got = answer["ok"].get<std::string>();
            return true;
        },
        10s));
    EXPECT_EQ(got, "");
}

TEST_F(Clipboard, CopiedPictureIsOfferedAsHtmlTextAndPng) {
    const std::string png = testing_support::make_picture("png", 16, 9);
    const std::string text = "그림 설명", html = "<img alt=\"그림\">";
    ASSERT_EQ(write(u32(text.size()) + text + u32(html.size()) + html + png),
              (Json{{"ok", nullptr}}));
    auto targets = testing_support::run_process(
        "/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}, "", 30s, display());
    const auto& t = targets.lines;
    auto at = [&](const char* name) { return std::find(t.begin(), t.end(), name) - t.begin(); };
    ASSERT_LT(at("image/png"), static_cast<long>(t.size())) << targets.err;
    EXPECT_LT(at("text/html"), at("UTF8_STRING"));
    EXPECT_LT(at("UTF8_STRING"), at("image/png"));
    EXPECT_EQ(read_as("image/png"), png);
    EXPECT_EQ(read_as("text/html"), html);
    EXPECT_EQ(read_as("UTF8_STRING"), text);

    ASSERT_EQ(write(u32(0) + u32(0)), (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_as("text/html"), "");
    EXPECT_EQ(read_as("UTF8_STRING"), "");
    EXPECT_EQ(read_as("image/png"), "");

    EXPECT_EQ(write("\x01\x00\x00"), (Json{{"err", "그림 복사 요청이 잘렸습니다"}}));
}
