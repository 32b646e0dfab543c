// Renaming, deleting and exporting cloud documents against the fake backend
// and the fake object storage, through the dispatcher as the page calls them.
#include "cloud_queue/cloud_files.hpp"

#include <future>

#include "cloud_harness.hpp"
#include "cloud_queue/export.hpp"
#include "platform/dialogs_scripted.hpp"
#include "recovery/store.hpp"

namespace {

using namespace cloud_testing;

// Builds the error half of what answer() returns, so a refusal can be compared whole, status and
// message together, in one EXPECT_EQ.
Json err(int status, const std::string& message) {
    return Json{{"err", {{"status", status}, {"message", message}}}};
}

class CloudFiles : public CloudHarness {
  protected:
    // The harness constructor has already registered the queue commands. These join the same
    // registry and receive the same module, drafts and queue_locks, so a rename or delete works on
    // the records that enqueue() wrote.
    CloudFiles() {
        cq::register_cloud_file_commands(registry,
                                         {module, drafts, blocking, data.path(), queue_locks});
    }

    // Wraps the reply under "ok" or "err", so a success that carries null reads as {"ok": null}
    // and can't be mistaken for a refusal.
    Json answer(const std::string& name, Json args) {
        auto a = call(name, std::move(args));
        return a.is_error() ? Json{{"err", a.json}} : Json{{"ok", a.json}};
    }
    // The file id is derived as "f-" plus the document id, the same rule cloud_file() uses, so the
    // request and the scripted reply describe one file. A null based_on leaves the expected
    // revision to be compared with the record's base.
    Json rename(const std::string& id, const std::string& name, std::int64_t expected,
                Json based_on = nullptr) {
        return answer("cloud_file_rename", {{"owner", kOwner},
                                            {"id", id},
                                            {"fileId", "f-" + id},
                                            {"name", name},
                                            {"expectedRevision", expected},
                                            {"basedOn", based_on}});
    }
    Json remove(const std::string& id, std::int64_t expected) {
        return answer("cloud_file_delete",
                      {{"owner", kOwner}, {"id", id}, {"expectedRevision", expected}});
    }
    // The marker lives under the sessions folder, apart from the queue folder, so it can be
    // present when the record is gone or when there was no queue folder.
    bool marked(const std::string& id) {
        return fs::exists(recovery::deleted_marker(data / "sessions", kOwner, id));
    }
};

// Repeats a whole UTF-8 sequence, so n counts characters, not bytes: 255 times "가" is 765 bytes
// and 255 times "😀" is 1020.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST_F(CloudFiles, RenameChecksTheNameInCharactersBeforeAnyCall) {
    // A default answer rather than a script, because several accepted names draw on it one after
    // another.
    server.set_default("CommitCloudFile", Reply::of(cloud_file("doc-1", "x", 2, kContent)));
    for (const std::string& name : {repeat("가", 255), repeat("a", 255), repeat("😀", 255)})
        EXPECT_TRUE(rename("doc-1", name, 1).contains("ok"));
    // Counted after the accepted names, so the comparison further down proves that the refused
    // ones added no call.
    const std::size_t sent = server.calls("CommitCloudFile").size();
    // One character over the limit, the empty name, both path separators and an embedded NUL. The
    // last needs the explicit length 3, since a plain literal would end at the NUL and become the
    // valid name "a".
    for (const std::string& name : {repeat("가", 256), std::string(), std::string("a/b"),
                                    std::string("a\\b"), std::string("a\0b", 3)})
        EXPECT_EQ(rename("doc-1", name, 1), err(400, "invalid cloud file"));
    // The document id is checked as well as the name, and gives the same message.
    EXPECT_EQ(rename("doc/1", "a.hwp", 1), err(400, "invalid cloud file"));
    EXPECT_EQ(server.calls("CommitCloudFile").size(), sent);
    // Holds for the accepted renames too: the harness has already remembered the owner for the
    // token, so the account isn't asked for again.
    EXPECT_EQ(server.calls("Me").size(), 0u);
}

TEST_F(CloudFiles, RenameGivesTheRecordTheCloudsNameAndMovesItsBaseOnlyFromTheExpectedOne) {
    // The record starts at base 3 and the cloud answers revision 9. With no based_on, expected is
    // compared with the base; with one, based_on takes its place. So expected 2 based on 3 moves
    // the base to 9, while expected 3 based on 2 leaves it at 3.
    struct Case {
        const char* what;
        std::int64_t expected;
        Json based_on;
        std::int64_t base_after;
    } cases[] = {
        {"expected revision is the record's base", 3, nullptr, 9},
        {"expected revision is not", 2, nullptr, 3},
        {"based on the record's base", 2, 3, 9},
        {"based on another", 3, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the record back at base 3. The file is removed at the end of the loop body, so no
        // case starts from the base or name a previous one left.
        enqueue("doc-1", 3);
        // The backend's own spelling of the name wins.
        server.script("CommitCloudFile",
                      Reply::of(cloud_file("doc-1", "새 이름 (1).hwp", 9, kContent)));
        Json answer = rename("doc-1", "새 이름.hwp", c.expected, c.based_on);
        EXPECT_EQ(answer["ok"]["name"], "새 이름 (1).hwp");
        EXPECT_EQ(record("doc-1")["name"], "새 이름 (1).hwp");
        EXPECT_EQ(record("doc-1")["baseRevision"], c.base_after);
        // A rename sends no queued content, so the version still waits for its upload even when
        // the base has moved.
        EXPECT_EQ(record("doc-1")["pending"], true);
        fs::remove(root() / "doc-1.json");
    }
    // The request carries the name the user asked for. The numbered one comes from the reply
    // alone.
    auto sent = commits().back();
    EXPECT_EQ(sent.id() + " " + sent.file_id() + " " + sent.name(), "doc-1 f-doc-1 새 이름.hwp");

    // A document with nothing queued can be renamed as well, and the rename must not create a
    // record for it.
    server.script("CommitCloudFile", Reply::of(cloud_file("doc-2", "b.hwp", 2, kContent)));
    EXPECT_TRUE(rename("doc-2", "b.hwp", 1).contains("ok"));
    EXPECT_TRUE(record("doc-2").is_null());
}

TEST_F(CloudFiles, DeleteDropsTheRecordAndTheDocumentsRetriesAndMarksItDeleted) {
    // The version is kept because the stored content is named after it, which lets the test check
    // that the content file goes along with the record.
    std::string version = enqueue("doc-1", 3);
    // Two retries of different documents, so the delete can be seen to take the first and spare
    // the second.
    retry("dddd-0001", "doc-1", kBase);
    retry("dddd-0002", "doc-2", kBase);
    // A refused delete must change nothing locally: there is no marker, and the queued version and
    // the retry draft stay. Clearing them before the cloud agreed would lose unsent work.
    server.script("DeleteCloudFile", Reply::status(9, "stale revision"));
    EXPECT_EQ(remove("doc-1", 2)["err"]["message"], "stale revision");
    EXPECT_FALSE(marked("doc-1"));
    EXPECT_EQ(record("doc-1")["version"], version);
    EXPECT_TRUE(draft_exists("dddd-0001"));

    server.script("DeleteCloudFile", Reply::of(account::pb::Empty{}));
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(remove("doc-1", 3), (Json{{"ok", nullptr}}));
    account::pb::CloudFileMutation sent;
    ASSERT_TRUE(sent.ParseFromString(server.calls("DeleteCloudFile").back().requests.at(0)));
    EXPECT_EQ(sent.id() + "@" + std::to_string(sent.expected_revision()), "doc-1@3");
    // The delete shares its message type with the rename but names the document by id and
    // revision, leaving the other two fields unset.
    EXPECT_TRUE(sent.file_id().empty() && sent.name().empty());
    EXPECT_TRUE(marked("doc-1"));
    EXPECT_TRUE(record("doc-1").is_null());
    EXPECT_FALSE(content_kept(version));
    EXPECT_FALSE(draft_exists("dddd-0001"));
    EXPECT_TRUE(draft_exists("dddd-0002"));
    // An overlong id is refused with a message of its own, different from the one rename gives for
    // a bad id.
    EXPECT_EQ(remove(std::string(129, 'a'), 1), err(400, "invalid backup document"));
}

TEST_F(CloudFiles, DeleteWithoutAQueueFolderStillAnswersAndMarks) {
    // "local" passes the owner check here but names no queue folder.
    ASSERT_TRUE(module.session.remember_owner("t1", "local"));
    server.script("DeleteCloudFile", Reply::of(account::pb::Empty{}));
    EXPECT_EQ(
        answer("cloud_file_delete", {{"owner", "local"}, {"id", "doc-1"}, {"expectedRevision", 1}}),
        (Json{{"ok", nullptr}}));
    // The marker doesn't depend on the queue folder, so it is written even though there is no
    // record to drop.
    EXPECT_TRUE(fs::exists(recovery::deleted_marker(data / "sessions", "local", "doc-1")));
}

TEST_F(CloudFiles, SignOutDuringARenameOrDeleteCancelsTheCall) {
    for (const std::string method : {"CommitCloudFile", "DeleteCloudFile"}) {
        SCOPED_TRACE(method);
        // The first pass ends signed out, so the token and its owner have to be set up again
        // before the second.
        store("t1");
        ASSERT_TRUE(module.session.remember_owner("t1", kOwner));
        enqueue("doc-1", 3);
        // A snapshot of the whole record, compared after the cancelled call to show that no field
        // changed.
        Json before = record("doc-1");
        // The backend holds the call without answering, which keeps it in flight while the
        // sign-out runs.
        server.script(method, Reply::stalled());
        // The command blocks until it is answered, so it runs on another thread and leaves this
        // one free to sign out.
        auto answered = std::async(std::launch::async, [&] {
            return method == "CommitCloudFile" ? rename("doc-1", "b.hwp", 3) : remove("doc-1", 3);
        });
        // Signing out before the backend has received the call would test a refusal up front
        // instead of the cancelling of a running call. The method differs between passes, so calls
        // from the first can't satisfy the second.
        ASSERT_TRUE(server.wait_for([&](const auto& calls) {
            return std::any_of(calls.begin(), calls.end(),
                               [&](const auto& c) { return c.method == method; });
        }));
        EXPECT_EQ(run("account_sign_out", {{"owner", kOwner}}), R"({"ok":null})");
        EXPECT_EQ(answered.get(), err(409, "account changed"));
        // The command can answer before the backend notices the cancellation, so this waits for
        // the flag instead of reading it once.
        EXPECT_TRUE(server.wait_for([&](const auto& calls) {
            return std::any_of(calls.begin(), calls.end(),
                               [&](const auto& c) { return c.method == method && c.cancelled; });
        }));
        EXPECT_EQ(record("doc-1"), before);
        EXPECT_FALSE(marked("doc-1"));
    }
}

// Every "cloud-export-progress" payload, in order.
class Events final : public ipc::EventSink {
  public:
    // Payloads may arrive from the thread running the export while the test reads, hence the lock.
    // Other events are accepted and dropped.
    bool emit(std::string_view event, const Json& payload) override {
        std::lock_guard guard(mutex_);
        if (event == cq::kExportProgressEvent) sent_.push_back(payload);
        return true;
    }
    // Returns a copy made under the lock, so the caller can walk it while more payloads arrive.
    std::vector<Json> sent() {
        std::lock_guard guard(mutex_);
        return sent_;
    }

  private:
    std::mutex mutex_;
    std::vector<Json> sent_;
};

// 2025-01-31 12:00 UTC.
constexpr std::int64_t kNow = 20'119LL * 86'400 + 12 * 3600;

class CloudExport : public CloudHarness {
  protected:
    // The folder pickers of this test's exports answer `picks` in turn ("" cancels).
    void register_export(const std::vector<std::string>& picks) {
        // Called from the test body, not a constructor, because the picks must be known when the
        // command is registered. The scripted dialogs are kept in a member so a test can ask
        // afterwards whether a picker was opened.
        dialogs =
            std::make_shared<platform::ScriptedDialogs>(platform::ScriptedDialogs::paths(picks));
        cq::register_export_command(
            registry,
            {{module, drafts, blocking, data.path(), queue_locks}, *dialogs, grants, events, [] {
                 // A fixed clock makes the date in the export folder's name predictable.
                 return kNow;
             }});
    }
    // The default offset is nine hours ahead of UTC, so kNow is 21:00 local time, still on 31
    // January.
    Json run_export(std::int64_t offset = 540) {
        return answer("cloud_export_all", {{"owner", kOwner}, {"offsetMinutes", offset}});
    }
    Json answer(const std::string& name, Json args) {
        auto a = call(name, std::move(args));
        return a.is_error() ? Json{{"err", a.json}} : Json{{"ok", a.json}};
    }
    // The object `file_id` holding `content`, served by the next GetSyncFile.
    void serve(const std::string& file_id, const std::string& content) {
        storage.put("o/" + file_id, content);
        // Hash and size are computed from the stored content, so the transfer describes the object
        // exactly.
        account::pb::SyncFileTransfer t;
        t.set_url(storage.url("o/" + file_id));
        t.set_sha256(core::sha256_hex(content));
        t.set_size(static_cast<std::int64_t>(content.size()));
        // The reply isn't tied to a file id: calls to serve() must follow the order in which the
        // export downloads.
        server.script("GetSyncFile", Reply::of(t));
    }
    static account::pb::CloudFileVersion version(const std::string& file_id,
                                                 const std::string& name, std::int64_t created) {
        account::pb::CloudFileVersion v;
        v.set_file_id(file_id);
        v.set_name(name);
        v.set_created_at(created);
        return v;
    }
    static Reply versions(std::vector<account::pb::CloudFileVersion> list) {
        account::pb::CloudFileVersions out;
        for (auto& v : list) *out.add_versions() = std::move(v);
        return Reply::of(out);
    }
    // Every entry under `folder`, relative, sorted; folders end in "/".
    static std::vector<std::string> listing_of(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            out.push_back(fs::relative(e.path(), folder).string() + (e.is_directory() ? "/" : ""));
        // Directory iteration has no guaranteed order. Sorting is by bytes, which puts "_CON.hwp"
        // ahead of the Korean names and "보고서 (2)" ahead of "보고서.hwp".
        std::sort(out.begin(), out.end());
        return out;
    }
    // Calling it again with the same name gives the same folder, which lets a test register a pick
    // first and look inside it later.
    fs::path picked(const std::string& name) {
        fs::path p = data / "picked" / name;
        fs::create_directories(p);
        return p;
    }

    std::shared_ptr<platform::ScriptedDialogs> dialogs;
    Events events;
};

TEST_F(CloudExport, WritesEveryFileAndItsVersionsUnderSafeUniqueNames) {
    // Midnight UTC, twelve hours before kNow; the version times below are offsets from it.
    constexpr std::int64_t kJan31 = 20'119LL * 86'400;
    // Two documents with the same name, one named after a reserved Windows device, and a picture.
    // The replies below are scripted in export order: a file, its version list, those versions,
    // then the next file.
    server.script(
        "ListCloudFiles",
        listing({cloud_file("d1", "보고서.hwp", 3, "one"), cloud_file("d2", "보고서.hwp", 2, "two"),
                 cloud_file("d3", "CON.hwp", 1, "con"), cloud_file("p1", "사진.png", 1, "png")}));
    serve("f-d1", "one");
    // 23:30 UTC on the 30th is 08:30 on the 31st at the default offset, so the version folder must
    // show the local date.
    server.script("ListCloudFileVersions",
                  versions({version("v1", "보고서.hwp", kJan31 - 30 * 60)}));
    serve("v1", "one-1");
    serve("f-d2", "two");
    // These two become 09:00 and 10:15 local time.
    server.script("ListCloudFileVersions",
                  versions({version("v2a", "보고서.hwp", kJan31),
                            version("v2b", "보고서 v2.hwp", kJan31 + 3600 + 15 * 60)}));
    serve("v2a", "two-1");
    serve("v2b", "two-2");
    serve("f-d3", "con");
    // A failed version list counts as one failure and leaves the document itself exported; the
    // picture after it is still fetched.
    server.script("ListCloudFileVersions", Reply::status(14, "versions unavailable"));
    serve("f-p1", "png");

    fs::path into = picked("a");
    register_export({into.string()});
    Json answer = run_export();
    const std::string folder = "벨록 에디터 클라우드 문서 2025-01-31";
    // Seven files are four current ones plus three versions: one of d1 and two of d2.
    EXPECT_EQ(answer,
              (Json{{"ok", {{"files", 7}, {"failed", 1}, {"path", (into / folder).string()}}}}));
    // The second "보고서" is numbered, and its version folder carries the same number, so the two
    // histories stay apart. Within them, a sequence number and local time keep versions separate
    // while each file keeps the name it had then. CON has no version folder, as its list failed.
    EXPECT_EQ(listing_of(into),
              (std::vector<std::string>{
                  folder + "/",
                  folder + "/_CON.hwp",
                  folder + "/보고서 (2) 이전 버전/",
                  folder + "/보고서 (2) 이전 버전/01 2025-01-31 09-00/",
                  folder + "/보고서 (2) 이전 버전/01 2025-01-31 09-00/보고서.hwp",
                  folder + "/보고서 (2) 이전 버전/02 2025-01-31 10-15/",
                  folder + "/보고서 (2) 이전 버전/02 2025-01-31 10-15/보고서 v2.hwp",
                  folder + "/보고서 (2).hwp",
                  folder + "/보고서 이전 버전/",
                  folder + "/보고서 이전 버전/01 2025-01-31 08-30/",
                  folder + "/보고서 이전 버전/01 2025-01-31 08-30/보고서.hwp",
                  folder + "/보고서.hwp",
                  folder + "/사진.png",
              }));
    // Checks that the number went to the document listed second, not merely that two names exist.
    std::ifstream second(into / folder / "보고서 (2).hwp");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "two");
    // Only documents have their versions listed.
    EXPECT_EQ(server.calls("ListCloudFileVersions").size(), 3u);

    auto sent = events.sent();
    ASSERT_FALSE(sent.empty());
    // The counters may stay or rise but not fall. Total is allowed to grow during the run, since
    // it ends up including the versions.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i]["done"], sent[i - 1]["done"]);
        EXPECT_GE(sent[i]["total"], sent[i - 1]["total"]);
        EXPECT_GE(sent[i]["failed"], sent[i - 1]["failed"]);
    }
    EXPECT_EQ(sent.back(), (Json{{"done", 7}, {"failed", 1}, {"total", 7}}));
    // The failed version listing raised "failed" alone.
    auto raised =
        std::find_if(sent.begin(), sent.end(), [](const Json& p) { return p["failed"] == 1; });
    // Guarantees a payload before this one, which the next two checks read.
    ASSERT_NE(raised, sent.begin());
    EXPECT_EQ((*raised)["done"], (*(raised - 1))["done"]);
    EXPECT_EQ((*raised)["total"], (*(raised - 1))["total"]);
}

TEST_F(CloudExport, EdgesOfTheListing) {
    const char* const kTooMany = "too many files";
    const char* const kCursor = "a cursor that does not advance";
    fs::path empty = picked("empty");
    // The picks are used up in order by the exports below: a cancel, the empty listing, then one
    // folder for each failing case.
    register_export({"", empty.string(), picked(kTooMany).string(), picked(kCursor).string()});
    // One minute more than a day. It is refused before the picker opens, so it uses none of the
    // picks and the later ones stay aligned.
    EXPECT_EQ(run_export(1441), err(400, "invalid time offset"));
    EXPECT_TRUE(dialogs->calls().empty());

    // Cancelling the picker is a success with a null result, and it reports no progress.
    EXPECT_EQ(run_export(), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(events.sent().empty());

    server.script("ListCloudFiles", listing({}));
    Json answer = run_export(-300);
    // 2025-01-31 12:00 UTC less five hours is still the 31st.
    EXPECT_EQ(answer["ok"]["path"], (empty / "벨록 에디터 클라우드 문서 2025-01-31").string());
    EXPECT_EQ(answer["ok"]["files"], 0);
    // An empty cloud still reports once, with zeros.
    EXPECT_EQ(events.sent(), (std::vector<Json>{{{"done", 0}, {"failed", 0}, {"total", 0}}}));

    std::vector<account::pb::CloudFile> many;
    for (int i = 0; i < 10'001; ++i)
        many.push_back(cloud_file("d" + std::to_string(i), "a.hwp", 1, "x"));
    // The label is both the trace text and the picked folder's name, so it must be the same string
    // that was registered above.
    struct Case {
        const char* what;
        std::vector<Reply> pages;
        std::string message;
    } cases[] = {
        {kTooMany, {listing(many)}, "too many cloud files"},
        {kCursor,
         {listing({cloud_file("d1", "a.hwp", 1, "x")}, "c1"),
          listing({cloud_file("d2", "b.hwp", 1, "x")}, "c1")},
         "invalid cloud cursor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Reply& page : c.pages) server.script("ListCloudFiles", page);
        fs::path into = picked(c.what);
        EXPECT_EQ(run_export(), err(502, c.message));
        // The empty export folder stays.
        EXPECT_EQ(listing_of(into),
                  (std::vector<std::string>{"벨록 에디터 클라우드 문서 2025-01-31/"}));
    }
    // The cursor case had a valid first page, yet nothing was fetched: the listing is read to its
    // end before the first download.
    EXPECT_TRUE(server.calls("GetSyncFile").empty());
}

TEST_F(CloudExport, SignOutDuringTheExportKeepsWhatWasWritten) {
    // Pictures have no version list, so the two downloads follow each other directly.
    server.script("ListCloudFiles", listing({cloud_file("p1", "a.png", 1, "png"),
                                             cloud_file("p2", "b.png", 1, "png")}));
    serve("f-p1", "png");
    server.script("GetSyncFile", Reply::stalled());
    fs::path into = picked("s");
    register_export({into.string()});
    const fs::path first = into / "벨록 에디터 클라우드 문서 2025-01-31" / "a.png";
    auto answer = std::async(std::launch::async, [&] { return run_export(); });
    // The second request shows that the export has moved past the first file and is now held in
    // the stalled call.
    ASSERT_TRUE(wait_until([&] { return server.calls("GetSyncFile").size() == 2; }));
    EXPECT_EQ(run("account_sign_out", {{"owner", kOwner}}), R"({"ok":null})");
    EXPECT_EQ(answer.get(), err(409, "account changed"));
    // The file finished before the sign-out is kept, although the export as a whole answers with
    // an error.
    EXPECT_TRUE(fs::exists(first));
}

}  // namespace
