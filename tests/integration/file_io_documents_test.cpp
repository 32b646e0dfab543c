// Documents end to end through the headless driver: grants come from the real
// pick commands answered by `--pick`, saves and reads go through the real
// command road onto real files, and every refusal leaves the disk as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "support/driver_session.hpp"
#include "support/file_io_texts.hpp"
#include "support/frames.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::DocumentFrame;
using testing_support::DriverSession;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using namespace testing_support::file_io_texts;
// These two texts tell a missing grant for saving from one for reading. The tests compare whole
// answers, so a changed word in the program fails here.
constexpr const char* kNotGrantedSave =
    "고른 위치에만 저장할 수 있습니다. 다른 이름으로 저장해 주세요.";
constexpr const char* kNotGrantedRead = "파일을 읽으려면 열기 창에서 먼저 골라 주세요.";
// Given for a digest or target header whose form is wrong, which is a different refusal from a
// well-formed value that no longer matches the disk.
constexpr const char* kBadCheck = "저장 요청의 확인 값을 읽을 수 없습니다";

Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

// Sends the bytes as they are, without building a frame, so that tests can pass malformed bodies.
// Well-formed saves go through save below.
Json write(const std::string& body, Json headers = Json::object()) {
    return Json{{"cmd", "write_document_file"},
                {"body", core::base64_encode(core::as_bytes(body))},
                {"headers", std::move(headers)}};
}

// Frames the path and the document together with write_body, so the path travels inside the raw
// body and the headers carry just the checks.
Json save(const fs::path& path, const std::string& document, Json headers = Json::object()) {
    return write(testing_support::write_body(path.string(), document), std::move(headers));
}

// Unpacks a raw answer into name, key and content. An error answer throws with its full text, so a
// failed read shows the driver's reason instead of a confusing mismatch later.
DocumentFrame frame_of(const Json& answer) {
    if (!answer.contains("raw")) throw std::runtime_error("not a raw answer: " + answer.dump());
    auto bytes = core::base64_decode(answer["raw"].get<std::string>());
    return testing_support::parse_frame(core::as_text(*bytes));
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

// docs/a.hwp below `dir`, holding `content`.
fs::path document_in(const TempDir& dir, const std::string& content) {
    // Documents live in their own subfolder, apart from the driver's "data" folder, so snapshots
    // of "docs" are not disturbed by files the program keeps for itself.
    fs::create_directory(dir / "docs");
    const fs::path a = dir / "docs" / "a.hwp";
    write_file(a, content);
    return a;
}

// Each pick answers one pick command, in the order given and whatever the kind of panel, and an
// empty pick stands for a cancelled one. A test must therefore issue its pick commands in the same
// order as this list.
std::vector<std::string> args(const TempDir& dir, std::vector<std::string> picks) {
    std::vector<std::string> out{"--data-dir", (dir / "data").string()};
    for (auto& p : picks) {
        out.push_back("--pick");
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

TEST(Documents, StaleSaveIsRefusedAndTheOtherProgramsContentStays) {
    TempDir dir;
    const fs::path a = document_in(dir, "original");
    DriverSession driver(args(dir, {a.string()}));
    // The pick is what grants access to the path; the read and the saves below depend on it.
    ASSERT_EQ(driver.call(cmd("pick_open_path")), (Json{{"ok", a.string()}}));
    auto read = frame_of(driver.call(cmd("read_document_file", {{"path", a.string()}})));
    ASSERT_EQ(read.content, "original");
    // The key has 64 characters and is sent back later as x-document-target, to show that the path
    // still leads to the file that was read.
    ASSERT_EQ(read.key.size(), 64u);

    write_file(a, "theirs");  // another program saves meanwhile
    auto before = testing_support::tree_snapshot(dir / "docs");
    // The digest is that of the content the page read, not of what is on disk now. The target
    // still matches, so the refusal comes from the content alone.
    Json checks{{"x-document-sha256", core::sha256_hex("original")},
                {"x-document-target", read.key}};
    EXPECT_EQ(driver.call(save(a, "mine", checks)), (Json{{"err", kContentChanged}}));
    EXPECT_EQ(testing_support::tree_snapshot(dir / "docs"), before);

    // Once the page has seen the new content, its digest (in either case) lets
    // the save through.
    checks["x-document-sha256"] = upper(core::sha256_hex("theirs"));
    // The key from the first read is used again and still fits, because the other program changed
    // the content and not the file's place. Only the digest had to be renewed.
    EXPECT_EQ(driver.call(save(a, "mine", checks)), (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(a), "mine");
    // One entry means that the save left no temporary file beside the document.
    EXPECT_EQ(testing_support::tree_snapshot(dir / "docs").size(), 1u);
}

TEST(Documents, SaveToAMovedTargetIsRefusedAndWritesNothing) {
    // Each case changes what the path leads to between the read and the save. The lambdas capture
    // nothing, so they convert to plain function pointers.
    struct Move {
        const char* name;
        void (*apply)(const fs::path& a, const fs::path& b);
    };
    for (const Move& move : {
             Move{"replaced by a link",
                  [](const fs::path&a, const fs::path&b) {
                      fs::remove(a);
                      fs::create_symlink(b, a);
                  }},
             Move{"deleted", [](const fs::path&a, const fs::path&) { fs::remove(a); }},
         }) {
        SCOPED_TRACE(move.name);
        // A fresh folder and driver for each case keep the grant and the link of one from
        // affecting the other.
        TempDir dir;
        const fs::path a = document_in(dir, "read by the page"), b = dir / "docs" / "b.hwp";
        write_file(b, "another document");
        DriverSession driver(args(dir, {a.string()}));
        driver.call(cmd("pick_open_path"));
        auto read = frame_of(driver.call(cmd("read_document_file", {{"path", a.string()}})));

        move.apply(a, b);
        auto before = testing_support::tree_snapshot(dir / "docs");
        // Both checks are exactly what the page got from its read. After the link is put in place
        // the content differs too, yet the answer names the target, so the target's refusal takes
        // precedence over the content's.
        Json checks{{"x-document-sha256", core::sha256_hex(read.content)},
                    {"x-document-target", read.key}};
        EXPECT_EQ(driver.call(save(a, "new content", checks)), (Json{{"err", kTargetChanged}}));
        // The link and the document behind it stay as they were, and the deleted file is not
        // created again.
        EXPECT_EQ(testing_support::tree_snapshot(dir / "docs"), before);
    }
}

TEST(Documents, CreateNewNeverReplacesAnExistingFile) {
    TempDir dir;
    const fs::path existing = document_in(dir, "keep me");
    // The first save panel is cancelled; the next two choose.
    DriverSession driver(args(dir, {"", existing.string(), (dir / "docs" / "new").string()}));
    Json pick{{"defaultName", "a"}, {"filters", Json::array({Json::array({"HWP", "hwp"})})}};
    // A cancelled panel is a success with null, not an error.
    EXPECT_EQ(driver.call(cmd("pick_save_path", pick)), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(driver.call(cmd("pick_save_path", pick))["ok"].is_object());

    auto before = testing_support::tree_snapshot(dir / "docs");
    // The user did pick this path, so the grant is there. The x-create-new header alone turns the
    // save into a refusal when the file exists.
    EXPECT_EQ(driver.call(save(existing, "replaced?", {{"x-create-new", "1"}})),
              (Json{{"err", kExists}}));
    EXPECT_EQ(testing_support::tree_snapshot(dir / "docs"), before);

    // Save-as of "new": the page appends the chosen extension and writes there.
    EXPECT_EQ(driver.call(cmd("pick_save_path", pick)),
              (Json{{"ok", {{"path", (dir / "docs" / "new").string()}, {"extension", nullptr}}}}));
    const fs::path added = dir / "docs" / "new.hwp";
    // The pick was for "new" but the save goes to "new.hwp", so the grant has to cover the picked
    // name with the chosen extension added.
    EXPECT_EQ(driver.call(save(added, "fresh", {{"x-create-new", "1"}})), (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(added), "fresh");
}

TEST(Documents, GrantsGateReadsAndWritesBeforeAnyHeaderIsRead) {
    TempDir dir;
    fs::create_directories(dir / "d" / "sub");
    write_file(dir / "d" / "a.hwp", "a");
    write_file(dir / "d" / "sub" / "a.hwp", "deeper");
    write_file(dir / "loose.hwp", "loose");
    // The folder is only queued as an answer here; nothing is granted until pick_folder is called
    // further down.
    DriverSession driver(args(dir, {(dir / "d").string()}));

    const fs::path loose = dir / "loose.hwp";
    EXPECT_EQ(driver.call(cmd("read_document_file", {{"path", loose.string()}})),
              (Json{{"err", kNotGrantedRead}}));
    // "zz" is not a valid digest, yet the answer is about the grant and not about the check value.
    // This order keeps a caller without a grant from learning anything through the headers.
    for (const Json& headers : {Json{{"x-create-new", "1"}}, Json{{"x-document-sha256", "zz"}}})
        EXPECT_EQ(driver.call(save(loose, "x", headers)), (Json{{"err", kNotGrantedSave}}))
            << headers;

    EXPECT_EQ(driver.call(cmd("pick_folder")), (Json{{"ok", (dir / "d").string()}}));
    EXPECT_EQ(
        frame_of(driver.call(cmd("read_document_file", {{"path", (dir / "d" / "a.hwp").string()}})))
            .content,
        "a");
    // A folder grant covers the files directly in the folder and does not reach into subfolders.
    EXPECT_EQ(
        driver.call(cmd("read_document_file", {{"path", (dir / "d" / "sub" / "a.hwp").string()}})),
        (Json{{"err", kNotGrantedRead}}));

    // Through the folder grant: documents yes; hidden names and launchers no.
    auto before = testing_support::tree_snapshot(dir / "d");
    // These names lie in the granted folder itself, so it is the name that is refused. The .hwp
    // ending does not help a hidden file.
    for (const char* name : {".hidden.hwp", "run.sh", "start.desktop", "tool.AppImage"})
        EXPECT_EQ(driver.call(save(dir / "d" / name, "x", {{"x-create-new", "1"}})),
                  (Json{{"err", kNotGrantedSave}}))
            << name;
    EXPECT_EQ(testing_support::tree_snapshot(dir / "d"), before);
    EXPECT_EQ(driver.call(save(dir / "d" / "new.hwp", "n", {{"x-create-new", "1"}})),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(dir / "d" / "new.hwp"), "n");
}

TEST(Documents, AttachmentsAreReadUpTo50MiB) {
    TempDir dir;
    const fs::path exact = dir / "exact.pdf", over = dir / "over.pdf";
    write_file(exact, "");
    write_file(over, "");
    // 50 * 1024 * 1024 = 52,428,800 bytes is the largest size accepted, and one byte more is
    // refused. Resizing an empty file gives it that length without the test having to write the
    // bytes.
    fs::resize_file(exact, 52'428'800);
    fs::resize_file(over, 52'428'801);
    DriverSession driver(args(dir, {exact.string(), over.string()}));
    // Each call takes one pick, so two calls are needed to grant both files.
    driver.call(cmd("pick_attachment_paths"));
    driver.call(cmd("pick_attachment_paths"));

    auto read = frame_of(driver.call(cmd("read_attachment_file", {{"path", exact.string()}})));
    EXPECT_EQ(read.name, "exact.pdf");
    // An attachment comes with an empty key, unlike a document, so it offers no target to send
    // back with a save.
    EXPECT_EQ(read.key, "");
    EXPECT_EQ(read.content.size(), 52'428'800u);
    EXPECT_EQ(driver.call(cmd("read_attachment_file", {{"path", over.string()}})),
              (Json{{"err", "파일은 50MB까지 첨부할 수 있습니다"}}));
}

TEST(Documents, MalformedWriteRequestsGetTheirMessageAndChangeNothing) {
    TempDir dir;
    const fs::path a = document_in(dir, "untouched");
    DriverSession driver(args(dir, {a.string()}));
    driver.call(cmd("pick_open_path"));

    const std::string path = a.string();
    const std::string digest = core::sha256_hex("untouched");
    std::string past_end = testing_support::write_body(path, "");
    // The document is empty, so the body ends right after the path. Raising the first length byte
    // to the path's size plus one makes the length point one byte past the end. This works while
    // the path is short enough for that number to fit in one byte.
    past_end[0] = static_cast<char>(path.size() + 1);
    // The byte 0xFF never occurs in UTF-8, so the path cannot be decoded although the frame around
    // it is well formed.
    std::string not_utf8 = testing_support::write_body(std::string("\xff") + path, "x");
    struct Case {
        const char* what;
        Json request;
        const char* error;
    };
    // The header cases each break one rule: 63 digits, 64 characters with one that is not hex,
    // blanks that are not trimmed, and a key of 65. An empty digest counts as malformed and not as
    // absent, so it cannot be used to skip the check.
    std::vector<Case> cases{
        {"JSON body", cmd("write_document_file", {{"path", path}, {"bytes", "x"}}),
         "문서 바이트는 원시 요청으로만 받는다"},
        {"short frame", write("\x05\x00\x00"), "쓰기 요청이 잘렸습니다"},
        {"length past the end", write(past_end), "쓰기 요청이 잘렸습니다"},
        {"path not UTF-8", write(not_utf8), "경로를 읽을 수 없습니다"},
        {"digest of 63", save(a, "x", {{"x-document-sha256", digest.substr(1)}}), kBadCheck},
        {"digest not hex", save(a, "x", {{"x-document-sha256", "g" + digest.substr(1)}}),
         kBadCheck},
        {"empty digest", save(a, "x", {{"x-document-sha256", ""}}), kBadCheck},
        {"digest with blanks", save(a, "x", {{"x-document-sha256", " " + digest}}), kBadCheck},
        {"key of 65", save(a, "x", {{"x-document-target", digest + "0"}}), kBadCheck},
        {"unknown target form", save(a, "x", {{"x-document-target", "file-id:" + digest}}),
         kBadCheck},
    };
    // One snapshot serves all the cases, so a write by any of them shows up in the comparison that
    // follows it.
    auto before = testing_support::tree_snapshot(dir / "docs");
    for (const auto& c : cases) {
        EXPECT_EQ(driver.call(c.request), (Json{{"err", c.error}})) << c.what;
        EXPECT_EQ(testing_support::tree_snapshot(dir / "docs"), before) << c.what;
    }

    // A body of exactly 4 + L bytes is a well-formed empty document.
    EXPECT_EQ(driver.call(save(a, "")), (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(a), "");
}

// A FIFO or a link to a device in a document's place is refused at once,
// never waited on or read without end, and the program still ends promptly
// once nothing is pending. The stores refuse them the same way.
TEST(Documents, FifosAndDevicesAreRefusedNotWaitedOn) {
    TempDir dir;
    fs::create_directories(dir / "d");
    // The data folder is made by the test, because the two FIFOs in it must be in place before the
    // driver starts.
    fs::create_directories(dir / "data");
    const fs::path fifo = dir / "d" / "pipe.hwp", zero = dir / "d" / "zero.hwp";
    // Opening a FIFO for reading normally waits until a writer comes, and none comes here.
    // /dev/zero opens at once but never reaches an end, so it covers the other way to hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    ASSERT_EQ(::mkfifo((dir / "data" / "quick-correct.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "data" / "recent-documents.json").c_str(), 0600), 0);

    DriverSession driver(args(dir, {(dir / "d").string(), fifo.string(), zero.string()}));
    // The folder pick grants the document reads and the two attachment picks grant the attachment
    // reads, so all four refusals below are about the kind of file and not about access.
    driver.call(cmd("pick_folder"));
    driver.call(cmd("pick_attachment_paths"));
    driver.call(cmd("pick_attachment_paths"));
    const Json refused{{"err", std::string(kGeneralReading) + " (InvalidInput)"}};
    for (const fs::path& path : {fifo, zero}) {
        for (const char* command : {"read_document_file", "read_attachment_file"})
            EXPECT_EQ(driver.call(cmd(command, {{"path", path.string()}})), refused)
                << command << " " << path;
    }
    // The two stores refuse alike but report differently: quick correct returns an error, while
    // the recent documents fall back to an empty list.
    EXPECT_EQ(driver.call(cmd("read_quick_correct")),
              (Json{{"err", "빠른 교정 파일을 읽지 못했습니다: invalid input parameter"}}));
    EXPECT_EQ(driver.call(cmd("read_recent_documents")), (Json{{"ok", Json::array()}}));
    // A read still blocked on one of the FIFOs would keep the program from ending, so the clean
    // exit is part of what is tested.
    EXPECT_EQ(driver.finish(), 0);
}
