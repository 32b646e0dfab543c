// The document commands and pickers on the command road, in process: real
// files in a temporary folder, dialogs answered from a script. The driver
// tests (integration) take the end-to-end paths; these take the cases that
// need a hand on the shared states (held bytes, drops) or on the dialogs'
// requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "file_io/commands.hpp"
#include "opened/opened.hpp"
#include "platform/dialogs_scripted.hpp"
#include "support/dispatch.hpp"
#include "support/frames.hpp"
#include "support/temp_dir.hpp"

using core::Json;
using platform::ChosenItem;
using platform::ScriptedDialogs;
using testing_support::parse_frame;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Copies the bytes into an owning string, so the text can still be used after the answer it came
// from is gone.
std::string text_of(const core::Bytes& bytes) {
    return std::string(core::as_text(bytes));
}

// Recomputes a document key independently: the SHA-256 hex of one byte for existence followed by
// the resolved path. One path therefore has two keys, one while the file is absent and another
// once it exists. The caller must pass a resolved path, because a link or a "." step would change
// the hash.
std::string key_of(const std::filesystem::path& resolved, bool exists) {
    // The count-and-character constructor keeps '\0' as a real byte. A "\0" literal would make an
    // empty string and drop the marker from the hash.
    std::string data(1, exists ? '\1' : '\0');
    data += resolved.native();
    return core::sha256_hex(data);
}

// The commands registered on their own registry with fresh states.
class Harness {
  public:
    // Each element of `answers` is one dialog's whole result, used up in the order the dialogs
    // open. The states are passed to the commands and stay public, so a test can grant a path,
    // hold bytes or record a drop before a call and look at the outcome afterwards.
    explicit Harness(std::vector<ScriptedDialogs::Answer> answers = {})
        : dialogs(std::move(answers)) {
        file_io::register_commands(registry_, {grants, selections, opened, dialogs});
    }

    // Sends a request through the dispatcher and hands back its answer. The payload is JSON for
    // nearly every command here, but a document write passes raw bytes and describes itself in the
    // headers.
    ipc::Answer call(const std::string& name, ipc::Payload payload = Json::object(),
                     ipc::Headers headers = {}) {
        // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros need a function returning
        // void. A misspelt command is reported by name and the call still goes on to the
        // dispatcher.
        EXPECT_NE(registry_.find(name), nullptr) << name;
        ipc::Request request;
        request.name = name;
        request.payload = std::move(payload);
        request.headers = std::move(headers);
        return testing_support::dispatch_and_wait(dispatcher_, std::move(request));
    }

    // The answer's error text, or "" when it did not fail.
    std::string error(const ipc::Answer& answer) {
        // A failed answer carries its message as a JSON string. Comparing the result with "" thus
        // checks for success, and streaming it after a failed assertion shows the reason.
        return answer.is_error() ? answer.json.get<std::string>() : std::string();
    }

    // Members are destroyed in reverse order, so the dispatcher, the pool and the registry go
    // before these states, which the registered commands were given. Keep the states first when
    // adding members.
    file_io::GrantedPaths grants;
    file_io::FileSelections selections;
    opened::OpenedFiles opened;
    ScriptedDialogs dialogs;

  private:
    ipc::Registry registry_;
    core::TaskPool pool_{{.name = "test", .max_threads = 4}};
    ipc::Dispatcher dispatcher_{registry_, pool_};
};

// Builds the result of one dialog, with several paths standing for a multiple selection. The false
// marks each item as a plain path; items written with true in these tests are URIs that must be
// converted.
ScriptedDialogs::Answer chosen(std::initializer_list<std::string> paths) {
    ScriptedDialogs::Answer out;
    for (const auto& p : paths) out.push_back(ChosenItem{p, false});
    return out;
}

}  // namespace

// Reads one file through its own name and through a link. Name and path must repeat what the
// caller asked for, while the key must be that of the link's target, so both reads give the same
// key.
TEST(DocumentCommands, ReadFramesNamePathKeyAndBytes) {
    TempDir dir;
    write_file(dir / "real.hwp", "document bytes");
    std::filesystem::create_symlink(dir / "real.hwp", dir / "link.hwp");
    Harness h;
    h.grants.grant_files({dir / "real.hwp", dir / "link.hwp"});
    // The expected key needs the canonical path, because the temporary folder may itself lie
    // behind a link.
    auto real = std::filesystem::canonical(dir / "real.hwp");

    for (const char* name : {"real.hwp", "link.hwp"}) {
        auto answer = h.call("read_document_file", Json{{"path", (dir / name).string()}});
        ASSERT_EQ(answer.kind, ipc::Answer::Kind::raw) << h.error(answer);
        auto frame = parse_frame(text_of(answer.bytes));
        EXPECT_EQ(frame.name, name);
        EXPECT_EQ(frame.path, (dir / name).string());
        EXPECT_EQ(frame.key, key_of(real, true));
        EXPECT_EQ(frame.content, "document bytes");
    }
}

// Separates the two refusals. The PDF has a grant but the wrong kind, so the kind message shows
// that a grant does not help it; the HWP has the right kind but no grant yet.
TEST(DocumentCommands, ReadRefusesOtherKindsBeforeAskingForTheGrant) {
    TempDir dir;
    write_file(dir / "a.pdf", "%PDF");
    write_file(dir / "b.hwp", "b");
    Harness h;
    h.grants.grant_files({dir / "a.pdf"});
    EXPECT_EQ(h.error(h.call("read_document_file", Json{{"path", (dir / "a.pdf").string()}})),
              "한글 문서(HWP·HWPX·HWT·HWTX·OWPML·HML)와 TXT 파일만 열 수 있습니다");
    EXPECT_EQ(h.error(h.call("read_document_file", Json{{"path", (dir / "b.hwp").string()}})),
              "파일을 읽으려면 열기 창에서 먼저 골라 주세요.");
    // The query answers false in both situations, without an error text that would tell them
    // apart.
    EXPECT_EQ(h.call("can_read_document_file", Json{{"path", (dir / "a.pdf").string()}}).json,
              false);
    EXPECT_EQ(h.call("can_read_document_file", Json{{"path", (dir / "b.hwp").string()}}).json,
              false);
    // Nothing but the grant changes between this call and the one before, so the grant alone turns
    // the answer to true.
    h.grants.grant_files({dir / "b.hwp"});
    EXPECT_EQ(h.call("can_read_document_file", Json{{"path", (dir / "b.hwp").string()}}).json,
              true);
}

// Bytes held for a path stand in for a file that is no longer on disk. The first read uses them
// up, so the second finds neither a file nor held bytes.
TEST(DocumentCommands, HeldBytesServeAMissingFileOnce) {
    TempDir dir;
    Harness h;
    auto path = dir / "gone.hwp";
    h.grants.grant_files({path});
    h.opened.hold(path, core::Bytes{'h', 'e', 'l', 'd'});

    auto first = h.call("read_document_file", Json{{"path", path.string()}});
    ASSERT_EQ(first.kind, ipc::Answer::Kind::raw) << h.error(first);
    auto frame = parse_frame(text_of(first.bytes));
    EXPECT_EQ(frame.content, "held");
    // No file exists to be identified, so the frame's key is empty rather than a hash of the path.
    EXPECT_EQ(frame.key, "");
    EXPECT_EQ(h.error(h.call("read_document_file", Json{{"path", path.string()}})),
              "파일을 찾을 수 없습니다");
}

// A failed read must not cost the user the held copy, which may be the last one there is.
TEST(DocumentCommands, HeldBytesGoBackWhenTheReadFails) {
    TempDir dir;
    Harness h;
    // A folder under a document's name resolves, but reading it fails.
    auto path = dir / "folder.hwp";
    std::filesystem::create_directory(path);
    h.grants.grant_files({path});
    h.opened.hold(path, core::Bytes{'o', 'n', 'l', 'y'});

    auto answer = h.call("read_document_file", Json{{"path", path.string()}});
    // 21 is EISDIR on Linux: a folder can be opened for reading, but read() on it fails.
    EXPECT_EQ(h.error(answer), "파일을 읽지 못했습니다. 다시 열어 주세요. (오류 21)");
    // Taking the bytes by hand proves that they are still held after the failure, with their
    // content intact.
    auto kept = h.opened.take_held(path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(text_of(*kept), "only");
}

// Covers an existing target, a file yet to be created, and a target whose folder is missing. The
// middle case also saves the file, to tie the promised key to the one a later read returns.
TEST(DocumentCommands, InspectTellsTheRealTargetAndWhichTabsShowIt) {
    TempDir dir;
    write_file(dir / "real.hwp", "x");
    std::filesystem::create_symlink(dir / "real.hwp", dir / "link.hwp");
    auto real = std::filesystem::canonical(dir / "real.hwp");
    Harness h;

    // The numbers in `matches` are positions in openPaths. Entry 0 is the link and entry 2 reaches
    // the same file through a "." step, so both match; entries 1 and 3 name files that do not
    // exist. The whole object is compared, so an existing target must not carry a savedKey.
    auto open = h.call("inspect_document_target",
                       Json{{"path", (dir / "link.hwp").string()},
                            {"openPaths",
                             {(dir / "link.hwp").string(), (dir / "missing.hwp").string(),
                              (dir / "." / "real.hwp").string(), (dir / "other.hwp").string()}}});
    EXPECT_EQ(open.json, (Json{{"key", key_of(real, true)}, {"matches", {0, 2}}}));

    auto fresh = h.call("inspect_document_target",
                        Json{{"path", (dir / "new.hwp").string()}, {"openPaths", Json::array()}});
    // A file that does not exist yet cannot be made canonical itself, so its folder is resolved
    // and the name appended. `key` then hashes the marker 0 and `savedKey` the marker 1 in front
    // of that same path.
    auto folder = std::filesystem::canonical(dir.path());
    EXPECT_EQ(fresh.json, (Json{{"key", key_of(folder / "new.hwp", false)},
                                {"savedKey", key_of(folder / "new.hwp", true)},
                                {"matches", Json::array()}}));

    // The key promised for a new file is the key the file has once saved.
    h.grants.grant_files({dir / "new.hwp"});
    ipc::Headers create;
    create.add("x-create-new", "1");
    // The write command takes a binary body that holds both the path and the content, so it is
    // passed as bytes instead of a JSON object.
    auto body = testing_support::write_body((dir / "new.hwp").string(), "v1");
    ASSERT_FALSE(
        h.call("write_document_file", core::Bytes(body.begin(), body.end()), create).is_error());
    auto read = h.call("read_document_file", Json{{"path", (dir / "new.hwp").string()}});
    EXPECT_EQ(parse_frame(text_of(read.bytes)).key, fresh.json["savedKey"]);

    // With the parent folder absent there is no resolved path to hash, so the command fails
    // instead of promising a key.
    EXPECT_EQ(h.error(h.call("inspect_document_target",
                             Json{{"path", (dir / "no-such-folder" / "a.hwp").string()},
                                  {"openPaths", Json::array()}})),
              "파일을 찾을 수 없습니다");
}

// Pictures must come from a drop, while attachments may come from a drop or from the picker. Each
// command also checks the file's kind, so a recorded file can still be refused.
TEST(DocumentCommands, AttachmentsAndPicturesNeedTheirSelection) {
    TempDir dir;
    // Each file contains its own name, so comparing the content below shows that the right file
    // was read.
    for (const char* name :
         {"dropped.png", "picked.png", "dropped.webp", "dropped.zip", "loose.png"})
        write_file(dir / name, name);
    Harness h;
    std::vector<std::filesystem::path> dropped{dir / "dropped.png", dir / "dropped.webp",
                                               dir / "dropped.zip"};
    // A drop goes through the helper, which also takes the grants, while the picked file is added
    // straight to its selection. loose.png is on disk but recorded in neither.
    file_io::remember_drop(h.selections, h.grants, dropped);
    std::vector<std::filesystem::path> picked{dir / "picked.png"};
    h.selections.picked.add(picked);

    struct Case {
        const char* command;
        const char* file;
        const char* error;  // "" when the bytes come back
    };
    // The pairs matter: picked.png fails as a picture but passes as an attachment, and
    // dropped.webp does the same for its format. dropped.zip shows that a drop does not open the
    // way for an unsupported attachment kind.
    for (const auto& c : std::vector<Case>{
             {"read_picture_file", "dropped.png", ""},
             {"read_picture_file", "picked.png", "창에 끌어다 놓은 그림만 넣을 수 있습니다"},
             {"read_picture_file", "dropped.webp", "PNG, JPEG, GIF, BMP 그림만 넣을 수 있습니다"},
             {"read_attachment_file", "picked.png", ""},
             {"read_attachment_file", "dropped.webp", ""},
             {"read_attachment_file", "dropped.zip", "지원하지 않는 첨부 파일 형식입니다"},
             {"read_attachment_file", "loose.png",
              "선택하거나 창에 끌어다 놓은 파일만 첨부할 수 있습니다."},
         }) {
        auto answer = h.call(c.command, Json{{"path", (dir / c.file).string()}});
        EXPECT_EQ(h.error(answer), c.error) << c.command << " " << c.file;
        // A first character other than the terminator means that an error was expected, and such
        // an answer has no bytes to compare.
        if (*c.error) continue;
        std::string bytes = text_of(answer.bytes);
        // A picture comes back as the bare file bytes, whereas an attachment is wrapped in a frame
        // that must be parsed first.
        EXPECT_EQ(
            std::string(c.command) == "read_picture_file" ? bytes : parse_frame(bytes).content,
            c.file);
    }
}

TEST(DocumentCommands, ExistingPathsKeepsOrderDuplicatesAndDanglingLinks) {
    TempDir dir;
    write_file(dir / "a.hwp", "a");
    // The link exists although its target does not. The answer has to keep it, so the check must
    // look at the entry itself rather than follow it.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.hwp");
    Harness h;
    auto a = (dir / "a.hwp").string(), dangling = (dir / "dangling.hwp").string();
    // Four paths go in and three come out: the missing one is dropped, and the second `a` stays in
    // its place instead of being merged with the first.
    auto answer =
        h.call("existing_paths", Json{{"paths", {(dir / "missing.hwp").string(), a, dangling, a}}});
    EXPECT_EQ(answer.json, (Json{a, dangling, a}));
    // No grant was made for this path, so releasing access that was not held must still answer
    // null and not an error.
    EXPECT_EQ(h.call("release_document_access", Json{{"path", a}}).json, nullptr);
}

// None of these files is written to disk: choosing a name in the dialog is enough to return and
// grant it.
TEST(Pickers, DocumentFiltersAndGrants) {
    TempDir dir;
    Harness h({chosen({(dir / "one.hwp").string()}),
               chosen({(dir / "b.hwp").string(), (dir / "a.txt").string()})});
    // The single picker answers with a bare string and the multiple one with an array in the
    // dialog's order, here b.hwp before a.txt.
    EXPECT_EQ(h.call("pick_open_path").json, (dir / "one.hwp").string());
    EXPECT_EQ(h.call("pick_open_paths").json,
              (Json{(dir / "b.hwp").string(), (dir / "a.txt").string()}));
    for (const char* name : {"one.hwp", "b.hwp", "a.txt"}) EXPECT_TRUE(h.grants.file(dir / name));

    auto calls = h.dialogs.calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[0].request.filters.size(), 1u);
    EXPECT_EQ(calls[0].request.filters[0].name, "문서 파일");
    EXPECT_EQ(calls[0].request.filters[0].extensions,
              (std::vector<std::string>{"hwp", "hwpx", "hml", "hwt", "hwtx", "owpml"}));
    // The multiple picker also offers txt, which the single picker above leaves out.
    EXPECT_EQ(calls[1].request.filters[0].extensions,
              (std::vector<std::string>{"hwp", "hwpx", "hml", "hwt", "hwtx", "owpml", "txt"}));
}

// Cancelling is not an error. Pickers for one item answer null, list pickers answer an empty
// array, and the data picker answers raw with no bytes.
TEST(Pickers, CancellingAnswersEachCommandsEmptyValue) {
    Harness h;  // no answers: every dialog is cancelled
    EXPECT_EQ(h.call("pick_open_paths").json, Json::array());
    EXPECT_EQ(h.call("pick_open_path").json, nullptr);
    EXPECT_EQ(h.call("pick_folder").json, nullptr);
    auto data = h.call("pick_data_file", Json{{"label", "CSV"}, {"extensions", {"csv"}}});
    EXPECT_EQ(data.kind, ipc::Answer::Kind::raw);
    EXPECT_TRUE(data.bytes.empty());
    EXPECT_EQ(h.call("pick_save_path", Json{{"defaultName", "a"}, {"filters", Json::array()}}).json,
              nullptr);
    EXPECT_EQ(h.call("pick_attachment_paths").json, Json::array());
}

// The scheme and the localhost host are removed and %20 becomes a space, so the grant is for the
// decoded path that the page receives.
TEST(Pickers, ChosenUrisBecomePathsOrFailWithoutGranting) {
    Harness h(
        {{ChosenItem{"file://localhost/tmp/a%20b.hwp", true}},
         {ChosenItem{"/tmp/ok.hwp", false}, ChosenItem{"https://example.invalid/x.hwp", true}}});
    EXPECT_EQ(h.call("pick_open_path").json, "/tmp/a b.hwp");
    EXPECT_TRUE(h.grants.file("/tmp/a b.hwp"));
    // The good path comes before the web address in the same selection. It must stay ungranted, so
    // the whole selection has to be converted before anything is granted.
    EXPECT_EQ(h.error(h.call("pick_open_paths")), "URL is not a valid path");
    EXPECT_FALSE(h.grants.file("/tmp/ok.hwp"));
}

TEST(Pickers, ANameThatIsNotUtf8IsRefusedAndNothingIsGrantedOrAdded) {
    // Such a name cannot travel to the page and back as text.
    const std::string bad = "/d/\xff\xfe.hwp", good = "/d/ok.hwp";
    const std::string folder = "/d/\xc3(";
    const std::string attachment = "/d/\xe2\x82.pdf", fine_attachment = "/d/fine.pdf";
    // The popup flag chooses between two save dialogs, so the table runs both values to cover each
    // route.
    auto save = [](bool popup) {
        return Json{{"defaultName", "a"},
                    {"filters", Json::array({Json::array({"HWP", "hwp"})})},
                    {"popup", popup}};
    };
    struct Case {
        const char* command;
        Json args;
        ScriptedDialogs::Answer answer;
    };
    const std::vector<Case> cases{
        {"pick_open_paths", Json::object(), chosen({good, bad})},
        {"pick_open_path", Json::object(), chosen({bad})},
        {"pick_folder", Json::object(), chosen({folder})},
        {"pick_data_file", Json{{"label", "CSV"}, {"extensions", {"csv"}}}, chosen({bad})},
        {"pick_save_path", save(true), chosen({bad})},
        {"pick_save_path", save(false), chosen({bad})},
        {"pick_attachment_paths", Json::object(), chosen({fine_attachment, attachment})},
    };
    // A new harness for each case keeps one command's grants and selections from hiding or causing
    // a failure in the next.
    for (const auto& c : cases) {
        Harness h({c.answer});
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        EXPECT_EQ(h.error(h.call(c.command, c.args)),
                  "파일 이름에 쓸 수 없는 글자가 있습니다. 이름을 바꾼 뒤 다시 골라 주세요.");
        // The suffixed names catch indirect grants: saving also grants the chosen name with an
        // extension added, and a picked folder could open the files inside it.
        for (const auto& path : {bad, good, bad + ".hwp", folder + "/a.hwp"})
            EXPECT_FALSE(h.grants.file(path)) << path;
        for (const auto& path : {attachment, fine_attachment})
            EXPECT_FALSE(h.selections.picked.contains(path)) << path;
    }
}

// Checks which save dialog opens, which extension is reported, and which paths may be written
// afterwards. The user's choice is "/d/out" throughout, so the differences come from the arguments
// alone.
TEST(Pickers, SaveRouteFiltersAndGrants) {
    using Kind = ScriptedDialogs::Kind;
    struct Case {
        Json args;
        Kind route;
        // Null on the plain dialog's route, even where a format was preselected; the panel's route
        // reports the format's extension.
        Json answer_extension;
        std::vector<const char*> granted;
        std::vector<const char*> not_granted;
    };
    // Written as arrays: a list of string pairs would otherwise read as an object.
    auto pairs = [](std::vector<std::pair<const char*, const char*>> list) {
        Json out = Json::array();
        for (auto [label, ext] : list) out.push_back(Json::array({label, ext}));
        return out;
    };
    const Json ab = pairs({{"A", "hwp"}, {"B", "hwpx"}});
    // With hwpx selected, "/d/out" and "/d/out.hwpx" are granted but not "/d/out.hwp"; without a
    // selection the first format counts, giving "/d/out.hwp". An empty format list uses the plain
    // dialog even with popup true. PNG also grants the numbered "/d/out001.png", and "*" adds no
    // suffix, so "/d/out.*" stays ungranted.
    std::vector<Case> cases{
        {{{"filters", ab}, {"popup", true}, {"selected", "hwpx"}},
         Kind::save_panel,
         "hwpx",
         {"/d/out", "/d/out.hwpx"},
         {"/d/out.hwp"}},
        {{{"filters", ab}, {"popup", false}, {"selected", "hwpx"}},
         Kind::save_file,
         nullptr,
         {"/d/out", "/d/out.hwpx"},
         {"/d/out.hwp"}},
        {{{"filters", ab}}, Kind::save_file, nullptr, {"/d/out", "/d/out.hwp"}, {}},
        {{{"filters", Json::array()}, {"popup", true}}, Kind::save_file, nullptr, {"/d/out"}, {}},
        {{{"filters", pairs({{"PNG", "png"}})}, {"popup", true}},
         Kind::save_panel,
         "png",
         {"/d/out", "/d/out.png", "/d/out001.png"},
         {"/d/out001.hwp"}},
        {{{"filters", pairs({{"All", "*"}})}, {"popup", true}},
         Kind::save_panel,
         "*",
         {"/d/out"},
         {"/d/out.*"}},
    };
    for (const auto& c : cases) {
        Harness h({chosen({"/d/out"})});
        Json args = c.args;
        args["defaultName"] = "문서";
        auto answer = h.call("pick_save_path", args);
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(answer.json, (Json{{"path", "/d/out"}, {"extension", c.answer_extension}}));
        // Must hold before calls()[0] is read below, and also rules out a second dialog being
        // opened.
        ASSERT_EQ(h.dialogs.calls().size(), 1u);
        EXPECT_EQ(h.dialogs.calls()[0].kind, c.route);
        for (const char* p : c.granted) EXPECT_TRUE(h.grants.file(p)) << p;
        for (const char* p : c.not_granted) EXPECT_FALSE(h.grants.file(p)) << p;
    }

    // The plain dialog offers the preselected format first.
    Harness h({chosen({"/d/out"})});
    h.call("pick_save_path", Json{{"defaultName", "문서"}, {"filters", ab}, {"selected", "hwpx"}});
    auto request = h.dialogs.calls().at(0).request;
    EXPECT_EQ(request.proposed_name, "문서");
    ASSERT_EQ(request.filters.size(), 2u);
    // A is first in the arguments, but hwpx is selected, so B moves to the front and A follows;
    // neither format is lost.
    EXPECT_EQ(request.filters[0].name, "B");
    EXPECT_EQ(request.filters[1].name, "A");
}

// A list of the wrong length and a value that is not a list get different messages. Both name the
// argument and the command, and the second also quotes the offending value.
TEST(Pickers, SaveFormatsMustBePairs) {
    Harness h;
    EXPECT_EQ(h.error(h.call("pick_save_path", Json{{"defaultName", "a"}, {"filters", {{"A"}}}})),
              "invalid args `filters` for command `pick_save_path`: invalid length 1, expected a "
              "tuple of size 2");
    EXPECT_EQ(h.error(h.call("pick_save_path", Json{{"defaultName", "a"}, {"filters", {"hwp"}}})),
              "invalid args `filters` for command `pick_save_path`: invalid type: string \"hwp\", "
              "expected a tuple of size 2");
}

// Picking attachments must not widen access to documents. The files become readable as
// attachments, yet they gain no grant and do not count as dropped, which would let them in as
// pictures.
TEST(Pickers, AttachmentsJoinThePickedSelectionOnly) {
    TempDir dir;
    // The upper-case extension checks that kinds are compared without regard to case.
    std::vector<std::string> names{"report.PDF", "photo.heic", "data.jsonl"};
    for (const auto& n : names) write_file(dir / n, n);
    Harness h({chosen(
        {(dir / names[0]).string(), (dir / names[1]).string(), (dir / names[2]).string()})});
    auto answer = h.call("pick_attachment_paths");
    Json expected = Json::array();
    for (const auto& n : names) expected.push_back({{"name", n}, {"path", (dir / n).string()}});
    EXPECT_EQ(answer.json, expected);
    for (const auto& n : names) {
        auto path = (dir / n).string();
        auto read = h.call("read_attachment_file", Json{{"path", path}});
        EXPECT_EQ(read.kind, ipc::Answer::Kind::raw) << h.error(read);
        EXPECT_FALSE(h.grants.file(path));
        EXPECT_FALSE(h.selections.dropped.contains(path));
    }
}

// The kind is checked again after the dialog closes. Unsupported choices are left out silently and
// the rest is kept.
TEST(Pickers, OnlyAttachmentKindsCountAsPicked) {
    // A name typed into the chooser's location field skips its filter.
    TempDir dir;
    for (const char* name : {"notes.PDF", "archive.zip", "run.sh", "noext"})
        write_file(dir / name, name);
    auto path = [&](const char* name) { return (dir / name).string(); };
    Harness h({chosen({path("archive.zip"), path("notes.PDF"), path("run.sh"), path("noext")}),
               chosen({path("archive.zip")})});
    EXPECT_EQ(h.call("pick_attachment_paths").json,
              (Json{{{"name", "notes.PDF"}, {"path", path("notes.PDF")}}}));
    // When nothing chosen is supported, the answer is the same empty array as for a cancelled
    // dialog.
    EXPECT_EQ(h.call("pick_attachment_paths").json, Json::array());
    EXPECT_TRUE(h.selections.picked.contains(path("notes.PDF")));
    for (const char* name : {"archive.zip", "run.sh", "noext"})
        EXPECT_FALSE(h.selections.picked.contains(path(name))) << name;
}

// The limit is inclusive: 50 × 1024 × 1024 = 52,428,800 bytes are accepted and one byte more is
// refused. Growing empty files with resize_file gives the exact sizes without writing the content
// out.
TEST(Pickers, DataFileIsReadUpTo50MiBAndNotGranted) {
    TempDir dir;
    auto exact = dir / "exact.csv", over = dir / "over.csv";
    write_file(exact, "");
    write_file(over, "");
    std::filesystem::resize_file(exact, 52'428'800);
    std::filesystem::resize_file(over, 52'428'801);
    // The order of the script fixes what each call below meets: the file that is too large, then
    // the one at the limit, then one that does not exist.
    Harness h(
        {chosen({over.string()}), chosen({exact.string()}), chosen({(dir / "none.csv").string()})});
    Json args{{"label", "CSV"}, {"extensions", {"csv", "tsv"}}};
    EXPECT_EQ(h.error(h.call("pick_data_file", args)), "CSV 파일은 50MB까지 읽을 수 있습니다");
    auto read = h.call("pick_data_file", args);
    ASSERT_EQ(read.kind, ipc::Answer::Kind::raw) << h.error(read);
    auto frame = parse_frame(text_of(read.bytes));
    EXPECT_EQ(frame.name, "exact.csv");
    // A data file is passed on for its content alone, so it has no document key, and the check
    // below shows that reading it leaves no grant.
    EXPECT_EQ(frame.key, "");
    EXPECT_EQ(frame.content.size(), 52'428'800u);
    // This failure shows the plain system text, not the sentence that document reads use for a
    // missing file.
    EXPECT_EQ(h.error(h.call("pick_data_file", args)), "No such file or directory (os error 2)");
    EXPECT_FALSE(h.grants.file(exact));
    // The label serves twice: as the filter's name here and as the first word of the size message
    // above.
    auto filter = h.dialogs.calls().at(0).request.filters.at(0);
    EXPECT_EQ(filter.name, "CSV");
    EXPECT_EQ(filter.extensions, (std::vector<std::string>{"csv", "tsv"}));
}
