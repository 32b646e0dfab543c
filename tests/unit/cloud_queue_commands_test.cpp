// The queue commands through the dispatcher, as the page calls them: the
// enqueue frame, the owner check and the sign-out window, reading a queued
// version back, the once-per-process sweep and the legacy id.
#include <gtest/gtest.h>

#include "cloud_queue/commands.hpp"
#include "cloud_queue/export.hpp"
#include "core/crypto.hpp"
#include "support/dispatch.hpp"
#include "support/frames.hpp"
#include "support/temp_dir.hpp"

namespace cq = cloud_queue;
namespace fs = std::filesystem;
using core::Json;
using testing_support::names_in;
using testing_support::write_file;

namespace {

const std::string kOwner = "owner-1";

// An enqueue body: the header's length, the header, the document.
core::Bytes frame(std::string_view header, std::string_view document) {
    std::string body = testing_support::write_body(header, document);
    return {body.begin(), body.end()};
}

std::string header(const std::string& id = "doc-1", const std::string& extra = "") {
    return R"({"owner":")" + kOwner + R"(","id":")" + id +
           R"(","baseRevision":2,"name":"보고서.hwp")" + extra + "}";
}

class CloudQueueCommands : public ::testing::Test {
  protected:
    CloudQueueCommands() { cq::register_commands(registry, {session, blocking, data.path()}); }

    // The owner signed in on this machine, the local data shown to be theirs.
    void sign_in() {
        ASSERT_TRUE(credentials->write(session.service(), "session", "t1"));
        ASSERT_TRUE(session.remember_owner("t1", kOwner));
    }
    ipc::Answer call(const std::string& name, ipc::Payload payload) {
        ipc::Request request;
        request.name = name;
        request.payload = std::move(payload);
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
    // {"ok":…}, {"raw":"text"} or {"err":…}, compact.
    std::string run(const std::string& name, ipc::Payload payload) {
        auto a = call(name, std::move(payload));
        if (a.kind == ipc::Answer::Kind::raw)
            return core::dump_json(Json{{"raw", std::string(a.bytes.begin(), a.bytes.end())}});
        return core::dump_json(a.is_error() ? Json{{"err", a.json}} : Json{{"ok", a.json}});
    }
    std::string enqueue(const core::Bytes& body) { return run("cloud_queue_enqueue", body); }
    Json enqueued(const std::string& document, const std::string& id = "doc-1") {
        auto a = call("cloud_queue_enqueue", frame(header(id), document));
        EXPECT_FALSE(a.is_error()) << core::dump_json(a.json);
        return a.json;
    }
    std::string read(const std::string& id, const std::string& version) {
        return run("cloud_queue_read", Json{{"owner", kOwner}, {"id", id}, {"version", version}});
    }
    std::string pending() { return run("cloud_queue_pending", Json{{"owner", kOwner}}); }
    fs::path root() { return data / "accounts" / kOwner / "backups"; }

    static std::string err(int status, const std::string& message) {
        return core::dump_json(Json{{"err", {{"status", status}, {"message", message}}}});
    }

    testing_support::TempDir data;
    std::shared_ptr<platform::MemoryCredentialStore> credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    account::Session session{credentials, "https://backend.example"};
    ipc::Registry registry;
    core::TaskPool blocking{{.name = "blocking", .max_threads = 4}};
    core::TaskPool tasks{{.name = "task", .max_threads = 8}};
    ipc::Dispatcher dispatcher{registry, tasks};
};

}  // namespace

TEST_F(CloudQueueCommands, FramesAreCheckedBeforeAnythingIsStored) {
    sign_in();
    std::string big_header = header("doc-1", R"(,"key":")");
    big_header += std::string(16'384 - big_header.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big_header.size(), 16'384u);
    struct Case {
        ipc::Payload body;
        std::string expected;  // the answer, or "ok"
    };
    const Case cases[] = {
        {Json{{"owner", kOwner}}, err(400, "backup frame required")},
        {core::Bytes{1, 0, 0}, err(400, "invalid backup frame")},
        {frame("", "doc"), err(400, "invalid backup metadata")},
        {frame(big_header + " ", "doc"), err(400, "invalid backup frame")},
        {[] {
             auto body = frame(header(), "");  // a length past the body's end
             body[0] = 200;
             return body;
         }(),
         err(400, "invalid backup frame")},
        {frame(big_header, "doc"), "ok"},
        {frame(header("doc-1", R"(,"baseSha256":null)"), "doc"), "ok"},
        {frame(R"([")" + kOwner + R"(","doc-1",2,null,"a.hwp"])", "doc"), "ok"},
        {frame(header("doc-1", R"(,"id":"doc-2")"), "doc"), err(400, "invalid backup metadata")},
        {frame(R"({"owner":"o","id":"d","baseRevision":"2","name":"a"})", "doc"),
         err(400, "invalid backup metadata")},
        {frame(R"({"owner":"owner-1","id":"doc-1","baseRevision":-1,"name":"a.hwp"})", "doc"),
         err(413, "invalid backup file")},
        {frame(header(), ""), err(413, "invalid backup file")},
        {frame(header("doc/1"), "doc"), err(413, "invalid backup file")},
    };
    for (const Case& c : cases) {
        std::string got = run("cloud_queue_enqueue", c.body);
        if (c.expected == "ok")
            EXPECT_TRUE(got.starts_with(R"({"ok":{"id":"doc-1")")) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
    // No base hash came with any accepted frame.
    EXPECT_EQ(pending().find("baseSha256"), std::string::npos);
    for (const auto& name : names_in(root()))
        EXPECT_TRUE(name == ".queue.lock" || name == "doc-1.json" || name.ends_with(".bin"))
            << name;
}

TEST_F(CloudQueueCommands, OwnerCheckAppliesExceptRightAfterASignOut) {
    auto now = std::chrono::steady_clock::now();
    session.set_clock([&] { return now; });
    session.record_sign_out(kOwner);
    now += std::chrono::seconds(599);
    EXPECT_EQ(enqueued("x")["pending"], true);
    // Only the enqueue is let through without a session.
    EXPECT_EQ(pending(), err(401, "sign in"));
    now += std::chrono::seconds(1);
    EXPECT_EQ(enqueue(frame(header(), "x")), err(401, "sign in"));

    // Another account's data: the owner check refuses.
    ASSERT_TRUE(credentials->write(session.service(), "session", "t1"));
    ASSERT_TRUE(session.remember_owner("t1", "someone-else"));
    EXPECT_EQ(enqueue(frame(header(), "x")), err(409, "account changed"));
}

TEST_F(CloudQueueCommands, ReadAnswersOnlyTheQueuedVersion) {
    // Bad ids are refused before the owner is looked at.
    EXPECT_EQ(read(std::string(129, 'd'), "v"), err(400, "invalid backup document"));
    EXPECT_EQ(read("d", "v/1"), err(400, "invalid backup document"));
    EXPECT_EQ(read("d", "v"), err(401, "sign in"));

    sign_in();
    Json first = enqueued("first");
    EXPECT_EQ(read("doc-1", first["version"]), R"({"raw":"first"})");
    Json second = enqueued("second");
    EXPECT_EQ(read("doc-1", first["version"]), err(404, "queued save replaced"));
    EXPECT_EQ(read("doc-1", second["version"]), R"({"raw":"second"})");
    EXPECT_EQ(read("doc-2", second["version"]), err(404, "queued save replaced"));
}

TEST_F(CloudQueueCommands, PendingSweepsOncePerProcessAndSkipsBadRecords) {
    sign_in();
    Json kept = enqueued("kept");
    fs::create_directories(root());
    write_file(root() / "orphan.bin", "x");
    auto old = fs::file_time_type::clock::now() - std::chrono::seconds(400);
    fs::last_write_time(root() / "orphan.bin", old);

    // A damaged record is skipped and stops the sweep.
    write_file(root() / "a.json", R"({"id":"b"})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pending(), core::dump_json(Json{{"ok", Json::array({kept})}}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("클라우드 저장 대기열 기록을 건너뜁니다"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(root() / "orphan.bin"));

    // This process swept once already; a new one sweeps again.
    fs::remove(root() / "a.json");
    pending();
    EXPECT_TRUE(fs::exists(root() / "orphan.bin"));
    ipc::Registry restarted;
    cq::register_commands(restarted, {session, blocking, data.path()});
    ipc::Dispatcher again{restarted, tasks};
    ipc::Request request;
    request.name = "cloud_queue_pending";
    request.payload = Json{{"owner", kOwner}};
    EXPECT_FALSE(testing_support::dispatch_and_wait(again, std::move(request)).is_error());
    EXPECT_FALSE(fs::exists(root() / "orphan.bin"));
    EXPECT_TRUE(fs::exists(root() / (kept["version"].get<std::string>() + ".bin")));
}

TEST_F(CloudQueueCommands, LegacyIdHashesTheDeviceText) {
    sign_in();
    Json args{{"owner", kOwner}, {"path", "/home/a/문서.hwp"}};
    EXPECT_EQ(run("cloud_queue_legacy_id", args), R"({"ok":null})");
    fs::create_directories(root());
    write_file(root() / "device", "device-1");
    EXPECT_EQ(run("cloud_queue_legacy_id", args),
              core::dump_json(Json{{"ok", core::sha256_hex("device-1:/home/a/문서.hwp")}}));
}

// The enqueue header and the export forms, every field set to a value no
// other field holds, written by their tables and read back.
TEST(CloudQueueForms, EveryFieldWrittenIsReadBack) {
    for (const cq::EnqueueHeader& h :
         {cq::EnqueueHeader{"o", "i", 9'007'199'254'740'993, "s", "가.hwp"},
          cq::EnqueueHeader{"o", "i", -1, std::nullopt, "n"}}) {
        auto read = cq::parse_enqueue_frame(frame(core::dump_json(cq::to_json(h)), "doc"));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->header, h);
    }
    auto text = [](const Json& json) { return core::json_reader::parse(core::dump_json(json)); };
    const cq::ExportProgress progress{1, 2, 3};
    EXPECT_EQ(cq::kExportProgressForm.read(*text(cq::to_json(progress))), progress);
    const cq::Export exported{4, 5, "/가/b"};
    EXPECT_EQ(cq::kExportForm.read(*text(cq::to_json(exported))), exported);
}
