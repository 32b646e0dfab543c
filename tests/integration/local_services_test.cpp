// The local document services through the real command road of the headless
// driver, across restarts of the program: what the page sends, what it gets
// back, what lies on disk, and what reaches the opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "support/driver_session.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::Json;
using testing_support::DriverSession;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

Json cmd(const std::string& name, Json args = Json::object()) {
    return Json{{"cmd", name}, {"args", std::move(args)}};
}

// A raw-body request: a 4-byte little-endian length, a JSON header, the rest.
Json framed(const std::string& name, const std::string& header, const std::string& rest) {
    // size() counts bytes, not characters, so Korean text in a header is measured by its UTF-8
    // length. A header of 300 bytes (0x012C) gives the prefix 2C 01 00 00, lowest byte first. The
    // body is then base64-encoded, because the request itself travels as JSON.
    std::string body;
    auto n = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) body += static_cast<char>(n >> (8 * i));
    body += header + rest;
    return Json{{"cmd", name}, {"body", core::base64_encode(core::as_bytes(body))}};
}

// The expected form of an answer that carries bytes: they come back under "raw" in base64, where
// other successes use "ok".
Json raw_answer(const std::string& bytes) {
    return Json{{"raw", core::base64_encode(core::as_bytes(bytes))}};
}

// One run of the program: the requests are sent one at a time, each after
// the previous one answered, as the page's steps depend on each other.
std::vector<Json> run(const fs::path& data, const std::vector<Json>& requests,
                      std::vector<std::string> options = {}, std::vector<Json>* others = nullptr) {
    // The data folder goes in front of the caller's options. The session is local to this
    // function, so each call to run() is a separate start of the program, and state passes between
    // calls only through the folder.
    options.insert(options.begin(), {"--data-dir", data.string()});
    DriverSession session(options);
    std::vector<Json> answers;
    for (const Json& request : requests) answers.push_back(session.call(request));
    // Copied after the last answer. These are the driver's messages that answer no request, such
    // as the "opened" records in the link test.
    if (others) *others = session.others;
    return answers;
}

// The answer of a command that succeeds with nothing to return. It also stands for "no value", as
// when a settings file does not exist yet, so comparing with kOk does not by itself prove that
// something was written.
const Json kOk{{"ok", nullptr}};

}  // namespace

// The first run saves and the second one lists, so the second knows the snapshots only from the
// folder they share.
TEST(LocalServices, HistorySurvivesARestartInNewestFirstOrder) {
    TempDir dir;
    const std::string first =
        "{\"id\":\"aa-01\",\"label\":\"첫째\",\"createdAt\":1700000000000,\"sourceFileName\":\"a."
        "hwp\","
        "\"byteLength\":3}";
    const std::string second =
        "{\"id\":\"BB-02\",\"label\":\"둘째\",\"createdAt\":1700000000500,\"sourceFileName\":\"a."
        "hwp\","
        "\"byteLength\":2,\"note\":\"kept on disk\"}";
    // The third request names a valid id but sends it as plain JSON arguments; a snapshot needs
    // the framed form, since its content follows the header as bytes.
    auto saved = run(dir.path(), {framed("save_history_snapshot", first, "one"),
                                  framed("save_history_snapshot", second, "2\n"),
                                  cmd("save_history_snapshot", {{"id", "aa-01"}})});
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0], kOk);
    EXPECT_EQ(saved[1], kOk);
    EXPECT_EQ(saved[2], (Json{{"err", "이력 스냅샷은 원시 요청으로만 받는다"}}));
    // The header is kept on disk byte for byte, including the "note" field that the program does
    // not know. The listing below leaves that field out, so the file holds more than the page gets
    // back.
    EXPECT_EQ(read_file(dir / "history" / "BB-02.json"), second);

    // The order of the steps matters: the same snapshot is read before and after its deletion, and
    // BB-02 is still there for the clear to remove.
    auto listed = run(
        dir.path(), {cmd("list_history_snapshots"), cmd("read_history_snapshot", {{"id", "aa-01"}}),
                     cmd("delete_history_snapshot", {{"id", "aa-01"}}),
                     cmd("read_history_snapshot", {{"id", "aa-01"}}),
                     cmd("clear_history_snapshots"), cmd("list_history_snapshots")});
    ASSERT_EQ(listed.size(), 6u);
    ASSERT_TRUE(listed[0].contains("ok")) << listed[0];
    ASSERT_EQ(listed[0]["ok"].size(), 2u);
    EXPECT_EQ(listed[0]["ok"][0]["id"], "BB-02");
    EXPECT_EQ(listed[0]["ok"][1]["id"], "aa-01");
    EXPECT_FALSE(listed[0]["ok"][0].contains("note"));
    EXPECT_EQ(listed[1], raw_answer("one"));
    EXPECT_EQ(listed[2], kOk);
    // Reading a deleted snapshot is an error, not an empty answer.
    EXPECT_EQ(listed[3], (Json{{"err", "이력 스냅샷을 읽을 수 없습니다"}}));
    EXPECT_EQ(listed[4], kOk);
    // An emptied history lists as an empty array, not as null.
    EXPECT_EQ(listed[5], (Json{{"ok", Json::array()}}));
}

TEST(LocalServices, RecentDocumentsAndTheLastSessionReopenAcrossRuns) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path doc = dir / "보고서.hwp";
    write_file(doc, "HWP");
    const std::string cloud = "brindle-cloud://acct-1/doc-2/계획.hwpx";

    // Run 1: the user opens the document; the page records both lists.
    Json tab = Json::object();
    tab["title"] = "보고서";
    tab["entry"] = doc.string();
    tab["scroll"] = Json{{"top", 12}};
    // The pick comes first because it grants access to the document, and the recent list keeps
    // only granted local paths. The last request is malformed on purpose and follows a good one
    // for the same file.
    auto first = run(
        data,
        {cmd("pick_open_path"),
         cmd("write_recent_documents", {{"paths", {doc.string(), "/never/granted.hwp", cloud}}}),
         cmd("write_last_session", {{"tabs", {tab, Json{{"entry", cloud}}}}}),
         cmd("write_last_session", {{"tabs", {Json{{"title", "no entry"}}}}})},
        {"--pick", doc.string()});
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[1], kOk);
    EXPECT_EQ(first[2], kOk);
    // The error names the argument, the command and the missing field. The refused write must
    // leave the earlier session file alone, which the file comparison below confirms.
    EXPECT_EQ(first[3]["err"],
              "invalid args `tabs` for command `write_last_session`: missing field `entry`");
    // The path that was never granted is dropped without failing the write, while the cloud
    // address stays although nobody picked it.
    EXPECT_EQ(read_file(data / "recent-documents.json"),
              core::dump_json(Json{doc.string(), cloud}));
    // Compared as text, so field order counts: entry, title, scroll, whatever order the page used.
    // Fields a tab did not send are left out and not written as null.
    EXPECT_EQ(read_file(data / "last-session.json"),
              "[{\"entry\":" + core::dump_json(Json(doc.string())) +
                  ",\"title\":\"보고서\",\"scroll\":{\"top\":12}},{\"entry\":\"" + cloud + "\"}]");

    // Run 2: nothing is granted until the lists are read back; then the
    // document opens without a panel. The session is handed out once.
    auto second =
        run(data, {cmd("take_last_session"), cmd("take_last_session"), cmd("read_recent_documents"),
                   cmd("read_document_file", {{"path", doc.string()}})});
    ASSERT_EQ(second.size(), 4u);
    ASSERT_TRUE(second[0].contains("ok")) << second[0];
    EXPECT_EQ(core::dump_json(second[0]["ok"]),
              "[{\"entry\":" + core::dump_json(Json(doc.string())) +
                  ",\"title\":\"보고서\",\"scroll\":{\"top\":12}},{\"entry\":\"" + cloud + "\"}]");
    // The first take empties the store, so the second one in the same run already finds nothing.
    EXPECT_EQ(second[1], (Json{{"ok", Json::array()}}));
    EXPECT_EQ(second[2], (Json{{"ok", Json{doc.string(), cloud}}}));
    EXPECT_TRUE(second[3].contains("raw")) << second[3];
    // Taking the session also removes its file, which is why the third run below gets an empty
    // list as well.
    EXPECT_FALSE(fs::exists(data / "last-session.json"));

    auto third = run(data, {cmd("take_last_session")});
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0], (Json{{"ok", Json::array()}}));
}

TEST(LocalServices, TemplatesThroughTheCommandRoad) {
    TempDir dir;
    auto header = [](const std::string& category, const std::string& name, bool overwrite) {
        return core::dump_json(
            Json{{"category", category}, {"name", name}, {"overwrite", overwrite}});
    };
    // Each step builds on the one before: save, collide, rename, list, read under the new name,
    // delete, and read again. Moving a request changes what the later ones find.
    auto lines =
        run(dir.path(),
            {framed("save_user_template", header("업무", "주간 보고", false), "PK-1"),
             framed("save_user_template", header("업무", "주간 보고", false), "PK-2"),
             framed("save_user_template", header("업무", "con", false), "PK"),
             cmd("save_user_template", {{"category", "업무"}}),
             cmd("rename_user_template", {{"from", {{"category", "업무"}, {"name", "주간 보고"}}},
                                          {"to", {"개인", "주간 보고"}}}),
             cmd("list_user_templates"),
             cmd("read_user_template", {{"category", "개인"}, {"name", "주간 보고"}}),
             cmd("rename_user_template", {{"from", {{"category", "개인"}}}, {"to", {"a", "b"}}}),
             cmd("delete_user_template", {{"category", "개인"}, {"name", "주간 보고"}}),
             cmd("read_user_template", {{"category", "개인"}, {"name", "주간 보고"}})});
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], kOk);
    // With overwrite false an existing name is refused. That the old bytes survive shows further
    // down, where the read after the rename returns PK-1 and not PK-2.
    EXPECT_EQ(lines[1], (Json{{"err", "같은 이름의 서식이 이미 있습니다."}}));
    // "con" is a reserved device name on Windows. It is refused although no template of that name
    // exists.
    EXPECT_EQ(lines[2], (Json{{"err", "이 이름은 쓸 수 없습니다."}}));
    EXPECT_EQ(lines[3], (Json{{"err", "서식 바이트는 원시 요청으로만 받는다"}}));
    // The target was sent as a two-element array, category then name, while the source was an
    // object. Both forms are accepted.
    EXPECT_EQ(lines[4], kOk);
    // One entry only: the rename moved the template instead of copying it, and neither refused
    // save left anything behind.
    EXPECT_EQ(lines[5], (Json{{"ok", {{{"category", "개인"}, {"name", "주간 보고"}}}}}));
    EXPECT_EQ(lines[6], raw_answer("PK-1"));
    EXPECT_EQ(lines[7]["err"],
              "invalid args `from` for command `rename_user_template`: missing field `name`");
    EXPECT_EQ(lines[8], kOk);
    EXPECT_EQ(lines[9], (Json{{"err", "서식을 읽지 못했습니다."}}));
    // A category folder goes away with its last template: this one through the rename, the other
    // through the delete.
    EXPECT_FALSE(fs::exists(dir / "templates" / "업무"));
    EXPECT_FALSE(fs::exists(dir / "templates" / "개인"));
}

TEST(LocalServices, QuickCorrectIsStoredAsGivenAndDamageIsReported) {
    TempDir dir;
    // Two entries share the same "wrong" word and one has an empty "right". Both must come back
    // unchanged, so the store neither merges duplicates nor drops empty replacements.
    const Json settings{
        {"enabled", true},
        {"entries", {{{"wrong", "teh"}, {"right", "the"}}, {{"wrong", "teh"}, {"right", ""}}}}};
    // The first two reads run before either file exists and expect a null success, not an error.
    auto lines =
        run(dir.path(), {cmd("read_quick_correct"), cmd("read_autotext"),
                         cmd("write_quick_correct", {{"settings", settings}}),
                         cmd("write_quick_correct",
                             {{"settings", {{"enabled", "yes"}, {"entries", Json::array()}}}}),
                         cmd("read_quick_correct")});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], kOk);
    EXPECT_EQ(lines[1], kOk);
    EXPECT_EQ(lines[2], kOk);
    EXPECT_EQ(
        lines[3]["err"],
        "invalid args `settings` for command `write_quick_correct`: invalid type: string \"yes\", "
        "expected a boolean");
    // The refused write with "yes" lay between the good write and this read, so the answer also
    // shows that a bad request does not touch stored settings.
    EXPECT_EQ(lines[4], (Json{{"ok", settings}}));
    EXPECT_EQ(read_file(dir / "quick-correct.json"), core::dump_json(settings));

    // Both files are valid JSON of the wrong shape. The first is 16 bytes long and the second 23,
    // which are the columns in the expected errors: each points at the closing brace. Changing
    // these texts changes the columns.
    write_file(dir / "quick-correct.json", "{\"enabled\":true}");
    write_file(dir / "autotext.json", "{\"name\":\"n\",\"text\":\"t\"}");
    auto damaged = run(dir.path(), {cmd("read_quick_correct"), cmd("read_autotext")});
    ASSERT_EQ(damaged.size(), 2u);
    EXPECT_EQ(damaged[0]["err"],
              "빠른 교정 파일의 모양이 맞지 않습니다: missing field `entries` at line 1 column 16");
    EXPECT_EQ(damaged[1]["err"],
              "상용구 목록 파일의 모양이 맞지 않습니다: invalid type: map, expected a sequence at "
              "line 1 column 23");
    // Reading a damaged file reports it but does not reset or repair it, so the user's content is
    // still there.
    EXPECT_EQ(read_file(dir / "quick-correct.json"), "{\"enabled\":true}");
}

TEST(LocalServices, LinksReachTheOpenerOnlyWhenAllowed) {
    TempDir dir;
    write_file(dir / "doc.pdf", "%PDF");
    write_file(dir / "run.sh", "#!/bin/sh\n");
    // The picture is just the eight-byte PNG signature with no image data after it, and that is
    // enough for it to be read as a picture. The explicit length matches the bytes the answer is
    // compared with.
    write_file(dir / "pic.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // A named pipe with a picture's extension. Opening one for reading normally blocks until a
    // writer appears, so judging by the name alone could hang the program instead of refusing the
    // file.
    ASSERT_EQ(::mkfifo((dir / "x.png").c_str(), 0600), 0);
    std::vector<Json> opened;
    auto answers =
        run(dir / "data",
            {cmd("open_hyperlink", {{"address", "HTTPS://Example.COM/a b?q=1"}}),
             cmd("open_hyperlink", {{"address", "javascript:alert(1)"}}),
             cmd("open_hyperlink", {{"address", "file:///etc/passwd"}}),
             cmd("open_hyperlink", {{"address", "https://user:pw@example.com/"}}),
             cmd("open_hyperlink", {{"address", "mailto:a@b.c?attach=/etc/passwd"}}),
             cmd("open_hyperlink_file", {{"path", (dir / "doc.pdf").string()}}),
             cmd("open_hyperlink_file", {{"path", (dir / "run.sh").string()}}),
             cmd("read_linked_picture", {{"path", (dir / "pic.png").string()}, {"ask", false}}),
             cmd("read_linked_picture", {{"path", (dir / "pic.png").string()}, {"ask", true}}),
             cmd("read_linked_picture", {{"path", (dir / "pic.png").string()}}),
             cmd("read_linked_picture", {{"path", (dir / "x.png").string()}, {"ask", true}}),
             cmd("pick_linked_picture_file"), cmd("pick_link_file")},
            {"--record-opens", "--pick", (dir / "pic.png").string()}, &opened);
    // The whole list is compared, so it also proves that no refused address reached the opener.
    // The web address arrives normalised: scheme and host in lower case, the space as %20, the
    // query kept. The file arrives as its canonical path, which can differ from the temporary path
    // when a folder in it is a symbolic link.
    EXPECT_EQ(opened, (std::vector<Json>{
                          Json{{"opened", {{"url", "https://example.com/a%20b?q=1"}}}},
                          Json{{"opened", {{"file", fs::canonical(dir / "doc.pdf").string()}}}}}));
    ASSERT_EQ(answers.size(), 13u);
    EXPECT_EQ(answers[0], kOk);
    EXPECT_EQ(answers[1], (Json{{"err", "열 수 없는 주소입니다"}}));
    EXPECT_EQ(answers[2], (Json{{"err", "열 수 없는 주소입니다"}}));
    // The scheme is allowed here; what differs from the accepted address is the user name and
    // password in front of the host.
    EXPECT_EQ(answers[3], (Json{{"err", "열 수 없는 주소입니다"}}));
    EXPECT_EQ(answers[4], (Json{{"err", "열 수 없는 메일 주소입니다"}}));
    EXPECT_EQ(answers[5], kOk);
    EXPECT_EQ(answers[6], (Json{{"err", "프로그램이나 스크립트 파일은 링크로 열 수 없습니다"}}));
    // No panel has been used before these reads, and both values of "ask" give the same bytes.
    // Leaving "ask" out is an error, as the next check shows, so it has no default.
    EXPECT_EQ(answers[7], raw_answer(std::string("\x89PNG\r\n\x1a\n", 8)));
    EXPECT_EQ(answers[8], answers[7]);
    EXPECT_EQ(answers[9]["err"],
              "invalid args `ask` for command `read_linked_picture`: command read_linked_picture "
              "missing required key ask");
    EXPECT_EQ(answers[10], (Json{{"err", "그림 파일만 연결 그림으로 읽을 수 있습니다"}}));
    EXPECT_EQ(answers[11], (Json{{"ok", (dir / "pic.png").string()}}));
    // The second panel request yields null, which is a success without a path and not an error.
    EXPECT_EQ(answers[12], kOk);
}

// Requests sent back to back, without waiting for answers, change each store
// in the order they arrived: whatever order their tasks run in, the last
// request's content is what stays on disk. Refused requests among them (bad
// arguments, a JSON body where bytes are wanted) give their place up and
// hold nobody back.
TEST(LocalServices, BackToBackWritesLandInArrivalOrder) {
    // One row of the table that drives the test. The request and the expected file content are
    // built from the same number, so the content on disk tells which write came last.
    struct Store {
        std::string name;
        std::function<Json(int)> write;           // the i-th write
        Json refused;                             // a request refused before its write
        fs::path file;                            // below the data folder
        std::function<std::string(int)> content;  // the file after write i
    };
    // Cloud addresses need no earlier pick to be kept in the recent list, so these writes work in
    // a fresh data folder.
    const auto cloud = [](int i) { return "brindle-cloud://acct-1/doc-2/" + std::to_string(i); };
    // Serves both as the request header and as the expected file, because a snapshot's header is
    // stored as sent. The id stays "aa", so all writes compete for one file.
    const auto header = [](int i) {
        return "{\"id\":\"aa\",\"label\":\"" + std::to_string(i) +
               "\",\"createdAt\":1,\"sourceFileName\":\"a.hwp\",\"byteLength\":1}";
    };
    const std::vector<Store> stores{
        {"recent documents",
         [&](int i) {
             return cmd("write_recent_documents", {{"paths", {cloud(i)}}});
         },
         cmd("write_recent_documents", {{"paths", 5}}), "recent-documents.json",
         [&](int i) { return core::dump_json(Json{cloud(i)}); }},
        {"last session",
         [&](int i) {
             return cmd("write_last_session", {{"tabs", {Json{{"entry", cloud(i)}}}}});
         },
         cmd("write_last_session", {{"tabs", {Json{{"title", "no entry"}}}}}), "last-session.json",
         [&](int i) {
             return core::dump_json(Json{Json{{"entry", cloud(i)}}});
         }},
        {"quick correct",
         [](int i) {
             return cmd("write_quick_correct",
                        {{"settings",
                          {{"enabled", true},
                           {"entries", {Json{{"wrong", std::to_string(i)}, {"right", "r"}}}}}}});
         },
         cmd("write_quick_correct", {{"settings", "yes"}}), "quick-correct.json",
         [](int i) {
             return "{\"enabled\":true,\"entries\":[{\"wrong\":\"" + std::to_string(i) +
                    "\",\"right\":\"r\"}]}";
         }},
        {"history", [&](int i) { return framed("save_history_snapshot", header(i), "x"); },
         cmd("save_history_snapshot", {{"id", "aa"}}), fs::path("history") / "aa.json", header},
        {"user templates",
         [](int i) {
             // Overwrite must be true, since every write reuses the same category and name. The
             // body is the number itself, which makes it the whole expected file.
             return framed("save_user_template",
                           "{\"category\":\"업무\",\"name\":\"보고\",\"overwrite\":true}",
                           std::to_string(i));
         },
         cmd("save_user_template", {{"category", "업무"}}),
         fs::path("templates") / "업무" / "보고.hwpx", [](int i) { return std::to_string(i); }},
    };

    TempDir dir;
    const fs::path data = dir / "data";
    // One driver serves all the rounds, so later bursts meet a program that has already worked
    // through earlier ones.
    DriverSession driver({"--data-dir", data.string()});
    constexpr int kWrites = 40;
    for (int round = 0; round < 3; ++round) {
        // All stores interleaved in one burst, a refusal every seventh line.
        std::vector<std::string> expected;
        for (int i = 0; i < kWrites; ++i) {
            for (const Store& store : stores) {
                // True for i = 3, 10, 17, 24, 31 and 38. The refusal goes out just ahead of a good
                // write to the same store, so a place that was not given up would block that
                // write. Each round sends 5 * (40 + 6) = 230 requests.
                if (i % 7 == 3) {
                    driver.send(store.refused);
                    expected.push_back("err");
                }
                // Numbers run on across rounds: 0 to 39, 40 to 79, 80 to 119. A file left over
                // from an earlier round therefore cannot pass for the current one.
                driver.send(store.write(round * kWrites + i));
                expected.push_back("ok");
            }
        }
        // Answers are read only after the whole burst has been sent, and answer n is matched with
        // request n, so the answers must arrive in request order too.
        for (std::size_t n = 0; n < expected.size(); ++n) {
            Json answer = driver.next_answer();
            ASSERT_TRUE(answer.contains(expected[n])) << "request " << n << ": " << answer;
        }
        // The files are checked once every answer is in; the expected numbers are 39, 79 and 119.
        const int last = round * kWrites + kWrites - 1;
        for (const Store& store : stores)
            EXPECT_EQ(read_file(data / store.file), store.content(last))
                << store.name << ", round " << round;
    }
}
