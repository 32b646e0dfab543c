// The cloud commands wired as the application wires them, against the fake
// backend and the fake object storage, with helpers to queue versions, read
// records back and leave cloud-retry drafts behind.
#pragma once

#include <fstream>
#include <thread>

#include "account_harness.hpp"
#include "cloud_queue/commands.hpp"
#include "cloud_queue/upload.hpp"
#include "core/crypto.hpp"
#include "fake_storage.hpp"
#include "file_io/grants.hpp"
#include "recovery/writing.hpp"
#include "support/frames.hpp"

namespace cloud_testing {

namespace cq = cloud_queue;
namespace fs = std::filesystem;
using account_testing::Harness;
using core::Json;
using fake_backend::Reply;

// The owner is also a folder name: root() builds the queue folder from it.
const std::string kOwner = "owner-1";
// This and kBase differ, so their hashes tell the new content from the one it was based on.
const std::string kContent = "새 내용";
const std::string kBase = "이전 내용";

// The hash and size come from content, and the file id is "f-" plus id. Tests rely on that rule
// when they serve "f-d1" for document "d1".
inline account::pb::CloudFile cloud_file(const std::string& id, const std::string& name,
                                         std::int64_t revision, const std::string& content) {
    account::pb::CloudFile f;
    f.set_id(id);
    f.set_file_id("f-" + id);
    f.set_name(name);
    f.set_revision(revision);
    f.set_sha256(core::sha256_hex(content));
    f.set_size(static_cast<std::int64_t>(content.size()));
    return f;
}

// An empty cursor marks the last page; a test that wants another page requested passes one.
inline Reply listing(std::vector<account::pb::CloudFile> files, const std::string& cursor = "") {
    account::pb::CloudFileList list;
    for (auto& f : files) *list.add_files() = std::move(f);
    list.set_cursor(cursor);
    return Reply::of(list);
}

inline Reply refusal(const std::string& code) {
    return Reply::status(9, code);
}

// Polls about every 10 ms, up to 1000 times, so a condition that fails to arrive gives false after
// roughly ten seconds instead of hanging the run. done() is called once more at the end, so it
// must be free of side effects.
template <class F>
bool wait_until(F done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Fixtures derive from this to get a signed-in owner and working uploads. Queue state is read back
// from disk and not from memory, so the tests check what a later process would find.
class CloudHarness : public Harness {
  protected:
    CloudHarness() {
        // The storage settings must point at the fake's host suffix, port and certificate file, as
        // the URLs handed out below lead there.
        module.storage.suffix = fake_storage::kHostSuffix;
        module.storage.loopback_port = storage.port();
        module.storage.ca_file = storage.ca_file();
        cq::register_commands(registry, {module.session, blocking, data.path()});
        cq::register_cloud_commands(registry, {module, drafts, blocking, data.path(), queue_locks});
        // The token is stored first and then tied to its owner, so commands naming kOwner pass the
        // owner check without asking the backend.
        store("t1");
        EXPECT_TRUE(module.session.remember_owner("t1", kOwner));
        // Defaults let an upload of kContent run through without scripting. A test that queues
        // other content has to call prepare_sync() for it.
        server.set_default("Me", account_reply(kOwner));
        server.set_default("CompleteSyncFile", Reply::of(account::pb::Empty{}));
        prepare_sync(kContent);
    }

    // PrepareSyncFile answers for `content`, to be PUT unless `ready`.
    void prepare_sync(const std::string& content, bool ready = false) {
        account::pb::SyncFileTransfer t;
        t.set_url(storage.url("sync/" + core::sha256_hex(content)));
        t.set_sha256(core::sha256_hex(content));
        t.set_size(static_cast<std::int64_t>(content.size()));
        t.set_ready(ready);
        server.set_default("PrepareSyncFile", Reply::of(t));
    }

    // Queues `content` for document `id` and answers its version.
    std::string enqueue(const std::string& id, std::int64_t base_revision,
                        const std::optional<std::string>& base_content = std::nullopt,
                        const std::string& content = kContent) {
        Json header{
            {"owner", kOwner}, {"id", id}, {"baseRevision", base_revision}, {"name", "보고서.hwp"}};
        // Left out altogether when there is no base content, so the command sees a missing field
        // and not an empty hash.
        if (base_content) header["baseSha256"] = core::sha256_hex(*base_content);
        std::string body = testing_support::write_body(core::dump_json(header), content);
        ipc::Request request;
        request.name = "cloud_queue_enqueue";
        request.payload = core::Bytes(body.begin(), body.end());
        auto a = testing_support::dispatch_and_wait(dispatcher, std::move(request));
        EXPECT_FALSE(a.is_error()) << core::dump_json(a.json);
        return a.json.value("version", "");
    }
    // A success comes back bare, without an "ok" wrapper; a failure is put under "err".
    Json upload(const std::string& id, const std::string& version, const std::string& head = "",
                const std::string& copy_name = "사본.hwp") {
        auto a = call("cloud_queue_upload", {{"owner", kOwner},
                                             {"id", id},
                                             {"version", version},
                                             {"headSha256", head},
                                             {"copyName", copy_name}});
        return a.is_error() ? Json{{"err", a.json}} : a.json;
    }

    fs::path root() { return data / "accounts" / kOwner / "backups"; }
    // Reads the file afresh at each call, so a value taken earlier stays a valid snapshot to
    // compare with. A missing record gives null, which tests use as proof that it was dropped.
    Json record(const std::string& id) {
        std::ifstream in(root() / (id + ".json"));
        if (!in) return Json(nullptr);
        return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Content is stored under the version, not the document id, so it has to be checked apart from
    // the record.
    bool content_kept(const std::string& version) {
        return fs::exists(root() / (version + ".bin"));
    }
    // Gives the rename and upload commits in the order the backend received them, so back() is the
    // latest.
    std::vector<account::pb::CloudFileMutation> commits() {
        std::vector<account::pb::CloudFileMutation> out;
        for (const auto& c : server.calls("CommitCloudFile")) {
            out.emplace_back();
            EXPECT_TRUE(out.back().ParseFromString(c.requests.at(0)));
        }
        return out;
    }
    fs::path cloud_draft(const std::string& version) { return data / "cloud-recovery" / version; }

    // A cloud-retry draft of document `id` as the page writes one, left
    // behind as a process that died would leave it.
    std::string retry(const std::string& draft, const std::string& id,
                      const std::optional<std::string>& base_content,
                      const std::string& owner = kOwner) {
        recovery::DraftHeader header;
        header.id = draft;
        header.name = "보고서.hwp";
        header.cloud = recovery::CloudOrigin{owner, id, 4};
        header.cloud_retry = true;
        if (base_content) header.hash = core::sha256_hex(*base_content);
        auto written =
            recovery::write_snapshot(drafts, data / "sessions", header, core::as_bytes(kContent),
                                     recovery::RetryOrigin{owner, id}, grants);
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
        // Without this the draft would still count as open in this process, unlike one left by a
        // process that died.
        drafts.forget(draft);
        return draft;
    }
    // An ordinary session draft whose document belongs to `owner`'s cloud.
    void session_draft(const std::string& draft, const std::string& owner) {
        recovery::DraftHeader header;
        header.id = draft;
        header.name = "보고서.hwp";
        header.cloud = recovery::CloudOrigin{owner, "doc-s", 2};
        auto written = recovery::write_snapshot(drafts, data / "sessions", header,
                                                core::as_bytes(kContent), std::nullopt, grants);
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
        drafts.forget(draft);
    }
    // Looks in both draft folders, so one check serves for retries and session drafts.
    bool draft_exists(const std::string& draft) {
        return fs::exists(data / "cloud-recovery" / draft) || fs::exists(data / "sessions" / draft);
    }

    file_io::GrantedPaths grants;

    fake_storage::FakeStorage storage;
};

}  // namespace cloud_testing
