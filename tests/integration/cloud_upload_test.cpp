// Delivering queued versions to the cloud against the fake backend and the
// fake object storage, through the dispatcher as the page calls them:
// commits, recommits on a moved head, conflict copies, deleted documents
// kept as drafts, the legacy backup road, the session watch, recovery of
// cloud retries and the clean-up of a deleted account.
#include <future>

#include "cloud_harness.hpp"
#include "recovery/account_drafts.hpp"

namespace {

using namespace cloud_testing;

// Adds nothing to the harness but a suite name. GoogleTest builds a new fixture for each test, so
// ids such as doc-1 can be used again from test to test without meeting earlier records.
class CloudUpload : public CloudHarness {};

// Takes one document through the three answers an upload can give without failing: uploaded,
// unchanged, then skipped. The commit count after each step shows which of them reached the cloud.
TEST_F(CloudUpload, UploadsThenCommitsTheUploadedFileAndFinishesTheRecord) {
    std::string version = enqueue("doc-1", 3);
    // The reply carries revision 4, one above the base of 3 queued above. The record must take its
    // new baseRevision from this reply.
    server.script("CommitCloudFile", Reply::of(cloud_file("doc-1", "보고서.hwp", 4, kContent)));
    // An empty head digest never means "unchanged".
    Json answer = upload("doc-1", version, "");
    EXPECT_EQ(answer["state"], "uploaded");
    EXPECT_EQ(answer["file"]["revision"], 4);

    auto sent = commits();
    // An ASSERT, because sent[0] is read next and an empty list would be indexed out of range.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].owner(), kOwner);
    EXPECT_EQ(sent[0].id(), "doc-1");
    // The queued version string doubles as the file id of the commit, which ties the commit to the
    // content uploaded for that version.
    EXPECT_EQ(sent[0].file_id(), version);
    EXPECT_EQ(sent[0].expected_revision(), 3);
    ASSERT_EQ(storage.requests().size(), 1u);
    EXPECT_EQ(storage.requests()[0].body, kContent);
    EXPECT_EQ(record("doc-1")["pending"], false);
    EXPECT_EQ(record("doc-1")["baseRevision"], 4);
    // A finished record gives up its queued content. While the record is pending, the content has
    // to stay.
    EXPECT_FALSE(content_kept(version));

    // The page already shows this content as the cloud's: nothing is sent.
    version = enqueue("doc-1", 4, kContent, "다음 내용");
    // The head digest passed here is the hash of the queued text itself, so the record is finished
    // without a second commit.
    EXPECT_EQ(upload("doc-1", version, core::sha256_hex(std::string("다음 내용"))),
              (Json{{"state", "unchanged"}}));
    EXPECT_EQ(commits().size(), 1u);
    EXPECT_EQ(record("doc-1")["pending"], false);
    EXPECT_FALSE(content_kept(version));
    // An old version, or one already finished, is skipped without a call.
    EXPECT_EQ(upload("doc-1", version), (Json{{"state", "skipped"}}));
    EXPECT_EQ(commits().size(), 1u);
}

// Each refusal is provoked alone: damaged content with good arguments, a bad id with a good
// version, a good id with an empty version, and last a wrong owner.
TEST_F(CloudUpload, DamagedContentIsRefusedWhileQueuedAndBadArgumentsBeforeAnyLock) {
    std::string version = enqueue("doc-1", 3);
    // Replaces the content behind the queue's back, so it no longer matches the checksum taken
    // when it was queued. The temporary stream closes at the end of the statement, which puts the
    // bytes on disk before the upload reads them.
    std::ofstream(root() / (version + ".bin"), std::ios::trunc) << "다른 내용";
    EXPECT_EQ(upload("doc-1", version),
              (Json{{"err", {{"status", 500}, {"message", "backup queue checksum mismatch"}}}}));
    // The failure must not finish the record: the version was never delivered.
    EXPECT_EQ(record("doc-1")["pending"], true);
    EXPECT_EQ(upload("doc/1", version),
              (Json{{"err", {{"status", 400}, {"message", "invalid backup document"}}}}));
    EXPECT_EQ(upload("doc-1", ""),
              (Json{{"err", {{"status", 400}, {"message", "invalid backup document"}}}}));
    // Goes through call() because the owner has to differ, and upload() takes no owner argument.
    auto a = call("cloud_queue_upload", {{"owner", "local"},
                                         {"id", "doc-1"},
                                         {"version", version},
                                         {"headSha256", ""},
                                         {"copyName", ""}});
    EXPECT_EQ(a.json["status"], 409);  // the owner check comes first
    // Holds for the damaged content too: its checksum is compared before storage space is asked
    // for.
    EXPECT_TRUE(server.calls("PrepareSyncFile").empty());
    EXPECT_TRUE(server.calls("CommitCloudFile").empty());
}

// Runs a table of refused commits against one harness. Server calls pile up over the cases, so
// each case looks only at what it added itself.
TEST_F(CloudUpload, RefusedCommitsEndAsTheCloudStateRequires) {
    const std::string legacy_a(64, 'a');
    const std::string legacy_b(64, 'b');
    // Answer for the legacy document that succeeds. Hash and size are those of kContent, and ready
    // stays unset, so the content still has to be put to backup/1 and completed.
    account::pb::BackupTransfer backup;
    backup.mutable_version()->set_id("bv-1");
    backup.mutable_version()->set_sha256(core::sha256_hex(kContent));
    backup.mutable_version()->set_size(static_cast<std::int64_t>(kContent.size()));
    backup.set_url(storage.url("backup/1"));

    struct Case {
        const char* what;
        std::string id;
        // Revision the version was edited from. It is also the first expected revision sent,
        // except that the legacy cases queue 0 and send 1.
        std::int64_t base;
        std::optional<std::string> base_content;
        std::string copy_name;
        // Replies in the order they are used. When a method appears twice, the second entry
        // answers the second call, as with the refusal and then the recommit of doc-a.
        std::vector<std::pair<std::string, Reply>> script;
        std::string state;                    // or the failure's message
        // A 0 stands for the commit that creates the conflict copy. So {2, 5, 0} is the first try
        // on base 2, a recommit on head 5 and then the copy.
        std::vector<std::int64_t> revisions;  // expected revisions sent
        // Also decides whether the queued content must still exist, since the two are expected to
        // go together.
        bool pending;                         // the record afterwards
        bool draft;                           // a cloud-retry draft kept
        // One is enough even where several commits follow, because a recommit or a copy reuses the
        // content already uploaded. Only doc-f needs 2, as its copy is refused for missing
        // content.
        std::size_t uploads = 1;              // content uploads
    };
    // What happens after a conflict depends on the content of the listed head. If it equals the
    // base (doc-a), the version is committed again on revision 5; if it is something else (doc-b),
    // a copy is made; if it equals the queued content (doc-h), nothing more is committed. A head
    // that is not found (doc-f, doc-g) also leads to a copy.
    const Case cases[] = {
        {"head moved over the same base: recommit under the head's name",
         "doc-a",
         2,
         kBase,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_conflict")},
          {"ListCloudFiles", listing({cloud_file("doc-a", "새 이름.hwp", 5, kBase)})},
          {"CommitCloudFile", Reply::of(cloud_file("doc-a", "새 이름.hwp", 6, kContent))}},
         "uploaded",
         {2, 5},
         false,
         false},
        {"content differs: conflict copy",
         "doc-b",
         2,
         kBase,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_conflict")},
          {"ListCloudFiles", listing({cloud_file("doc-b", "보고서.hwp", 5, "남의 내용")})},
          {"CommitCloudFile", Reply::of(cloud_file("copy-b", "사본.hwp", 1, kContent))}},
         "conflict",
         {2, 0},
         false,
         false},
        {"no copy name: the refusal",
         "doc-c",
         2,
         kBase,
         "",
         {{"CommitCloudFile", refusal("cloud_conflict")}},
         "cloud_conflict",
         {2},
         true,
         false},
        {"the recommit conflicts too: conflict copy",
         "doc-d",
         2,
         kBase,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_conflict")},
          {"ListCloudFiles", listing({cloud_file("doc-d", "보고서.hwp", 5, kBase)})},
          {"CommitCloudFile", refusal("cloud_conflict")},
          {"CommitCloudFile", Reply::of(cloud_file("copy-d", "사본.hwp", 1, kContent))}},
         "conflict",
         {2, 5, 0},
         false,
         false},
        {"deleted in the cloud: kept as a retry draft",
         "doc-e",
         2,
         kBase,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_deleted")}},
         "deleted",
         {2},
         false,
         true},
        {"copy content missing in storage: sent again, same copy",
         "doc-f",
         2,
         std::nullopt,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_conflict")},
          {"ListCloudFiles", listing({})},
          {"CommitCloudFile", refusal("cloud_upload_incomplete")},
          {"CommitCloudFile", Reply::of(cloud_file("copy-f", "사본.hwp", 1, kContent))}},
         "conflict",
         {2, 0, 0},
         false,
         false,
         2},
        {"a cursor that does not advance ends the head search",
         "doc-g",
         2,
         kBase,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_conflict")},
          {"ListCloudFiles", listing({cloud_file("other-1", "a.hwp", 1, kBase)}, "c1")},
          {"ListCloudFiles", listing({cloud_file("other-2", "b.hwp", 1, kBase)}, "c1")},
          {"CommitCloudFile", Reply::of(cloud_file("copy-g", "사본.hwp", 1, kContent))}},
         "conflict",
         {2, 0},
         false,
         false},
        {"the head already holds this content: delivered",
         "doc-h",
         2,
         kBase,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_conflict")},
          {"ListCloudFiles", listing({cloud_file("doc-h", "보고서.hwp", 7, kContent)})}},
         "uploaded",
         {2},
         false,
         false},
        {"legacy document: the backup service takes it",
         legacy_a,
         0,
         std::nullopt,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_conflict")},
          {"PrepareBackup", Reply::of(backup)},
          {"CompleteBackup", Reply::of(backup.version())}},
         "uploaded",
         {1},
         false,
         false},
        {"legacy document whose backup was deleted: kept as a draft",
         legacy_b,
         0,
         std::nullopt,
         "사본.hwp",
         {{"CommitCloudFile", refusal("cloud_conflict")},
          {"PrepareBackup", Reply::status(5, "backup_deleted")}},
         "deleted",
         {1},
         false,
         true},
    };
    // Index of the first commit that belongs to the current case. The first case sends two
    // commits, so the second one starts reading at 2.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Count before this case; the difference after the upload is compared with c.uploads.
        const std::size_t uploaded = server.calls("PrepareSyncFile").size();
        std::string version = enqueue(c.id, c.base, c.base_content);
        for (const auto& [method, reply] : c.script) server.script(method, reply);
        Json answer = upload(c.id, version, "", c.copy_name);
        // A failure carries its text in err.message and a success its word in state, so one table
        // column serves both.
        if (answer.contains("err"))
            EXPECT_EQ(answer["err"]["message"], c.state);
        else
            EXPECT_EQ(answer["state"], c.state);

        auto sent = commits();
        std::vector<std::int64_t> revisions;
        // Takes only this case's commits, in sending order, so a missing, extra or swapped commit
        // shows up as a different list.
        for (std::size_t i = seen; i < sent.size(); ++i)
            revisions.push_back(sent[i].expected_revision());
        EXPECT_EQ(revisions, c.revisions);
        EXPECT_EQ(server.calls("PrepareSyncFile").size() - uploaded, c.uploads);
        Json r = record(c.id);
        EXPECT_EQ(r["pending"], c.pending);
        // The deleted cases lose their queued content as well: by then the retry draft checked
        // below has taken over.
        EXPECT_EQ(content_kept(version), c.pending);
        EXPECT_EQ(fs::exists(cloud_draft(version) / "cloud-owner"), c.draft);

        if (c.state == "conflict") {
            // Every commit of the copy named the same new document.
            for (std::size_t i = seen; i < sent.size(); ++i) {
                // Commits on a real revision are tries on the original document and name that one.
                // In doc-d the commits on 2 and 5 are passed over and only the last is checked.
                if (sent[i].expected_revision() != 0) continue;
                // The copy's id is derived from the version, so sending the copy again names the
                // same document instead of creating a second one. In doc-f this covers two
                // commits.
                EXPECT_EQ(sent[i].id(), cq::copy_document_id(version));
                EXPECT_EQ(sent[i].file_id(), version);
                EXPECT_EQ(sent[i].name(), "사본.hwp");
            }
            // The scripted reply names the copy copy-b or the like, not the derived id, so this
            // shows that the record follows the id the cloud answered with.
            EXPECT_EQ(r["movedTo"], answer["file"]["id"]);
            Json copy = record(answer["file"]["id"]);
            // The copy gets a record of its own, already finished at the revision of the reply, so
            // later edits have a base to build on.
            EXPECT_EQ(copy["pending"], false);
            EXPECT_EQ(copy["baseRevision"], 1);
        }
        seen = sent.size();
    }
    // The recommit took the head's revision and name.
    EXPECT_EQ(record("doc-a")["name"], "새 이름.hwp");
    // 6 is the revision the second commit returned, not the 5 the listing showed.
    EXPECT_EQ(record("doc-a")["baseRevision"], 6);
    // No second commit was made here, so the 7 can only come from the listed head.
    EXPECT_EQ(record("doc-h")["baseRevision"], 7);
    // The legacy backup went through storage with its completion.
    EXPECT_EQ(storage.object("backup/1"), kContent);
    // Only the first legacy document gets this far. The other one ends at the refused
    // PrepareBackup.
    EXPECT_EQ(server.calls("CompleteBackup").size(), 1u);
    // The cursor search sent the first page's cursor once, and stopped.
    std::size_t with_cursor = 0;
    for (const auto& page : server.calls("ListCloudFiles")) {
        account::pb::CloudFileListRequest asked;
        ASSERT_TRUE(asked.ParseFromString(page.requests.at(0)));
        // Adds 1 for each request that carried the cursor. In doc-g the first page answers c1, the
        // request with c1 answers c1 again, and the search ends there, which makes one.
        with_cursor += asked.cursor() == "c1";
    }
    EXPECT_EQ(with_cursor, 1u);
}

// Queues a fresh legacy document for each case, has its commit refused, and varies what the backup
// service and the storage answer.
TEST_F(CloudUpload, LegacyBackupChecksTheServiceAnswerBeforeAnyPut) {
    struct Case {
        const char* what;
        std::optional<std::int64_t> size;  // none: no version in the answer
        // The service already holds this content, so neither a PUT nor a completion may follow.
        bool ready;
        // The last two cases set a status although no PUT is expected, so one sent in spite of the
        // bad answer would still show in the request count.
        std::optional<int> put;  // the storage's status
        std::string answer;      // state, or the failure's message
        // Whether the backup is completed afterwards. A 412 counts as stored and is completed; 403
        // and 500 are failures and are not.
        bool completed;
    } cases[] = {
        {"already held", kContent.size(), true, std::nullopt, "uploaded", false},
        {"object already stored", kContent.size(), false, 412, "uploaded", true},
        {"storage refuses", kContent.size(), false, 403, "backup upload failed", false},
        {"storage fails", kContent.size(), false, 500, "backup upload failed", false},
        {"size one byte off", kContent.size() + 1, false, 200, "backup metadata mismatch", false},
        {"no version", std::nullopt, false, 200, "invalid backup metadata", false},
    };
    // The content is in storage already: the only PUT is the backup's.
    prepare_sync(kContent, true);
    // Gives each case its own id of 63 letters and one digit, 64 characters in all. An eleventh
    // case would make the id 65 characters long.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = std::string(63, 'c') + std::to_string(n++);
        std::string version = enqueue(id, 0);
        account::pb::BackupTransfer backup;
        // Without a size the version message stays unset, which is the answer that has no metadata
        // at all.
        if (c.size) {
            backup.mutable_version()->set_id("bv");
            backup.mutable_version()->set_sha256(core::sha256_hex(kContent));
            backup.mutable_version()->set_size(*c.size);
        }
        backup.set_url(storage.url("legacy/" + id));
        backup.set_ready(c.ready);
        server.script("CommitCloudFile", refusal("cloud_conflict"));
        server.script("PrepareBackup", Reply::of(backup));
        // A default instead of a scripted reply, since only the 412 case makes this call.
        server.set_default("CompleteBackup", Reply::of(account::pb::BackupVersion{}));
        if (c.put) storage.script({.status = *c.put});
        // Both counts run on over the cases, so they are noted before the upload and subtracted
        // after it.
        const std::size_t puts = storage.requests().size();
        const std::size_t completes = server.calls("CompleteBackup").size();

        Json answer = upload(id, version);
        EXPECT_EQ(answer.contains("err") ? answer["err"]["message"] : answer["state"], c.answer);
        const bool finished = c.answer == "uploaded";
        EXPECT_EQ(record(id)["pending"], !finished);
        EXPECT_EQ(content_kept(version), !finished);
        // An empty size never equals a number, so the case without a version is false here, as is
        // the size that is one byte off. Only the 412, 403 and 500 cases expect a PUT.
        bool backup_put = c.put && c.size == static_cast<std::int64_t>(kContent.size());
        EXPECT_EQ(storage.requests().size() - puts, backup_put ? 1u : 0u);
        EXPECT_EQ(server.calls("CompleteBackup").size() - completes, c.completed ? 1u : 0u);
    }
}

// Holds the first upload inside its commit, starts a second one for the same version, and then
// lets the first finish.
TEST_F(CloudUpload, SecondUploadOfOneDocumentWaitsAndIsSkipped) {
    std::string version = enqueue("doc-1", 3);
    std::promise<void> release;
    // A shared future can be copied into the callback, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    Reply held = Reply::of(cloud_file("doc-1", "보고서.hwp", 4, kContent));
    held.before = [released] { released.wait(); };
    server.script("CommitCloudFile", held);

    auto first = std::async(std::launch::async, [&] { return upload("doc-1", version); });
    // The second upload may start only once the first has reached its commit. Otherwise either of
    // them could be the one that delivers.
    ASSERT_TRUE(server.wait_for([](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [](const auto& c) { return c.method == "CommitCloudFile"; });
    }));
    auto second = std::async(std::launch::async, [&] { return upload("doc-1", version); });
    // Still running after 200 ms, although nothing has been scripted to hold this second call.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(first.get()["state"], "uploaded");
    // Once it gets its turn it finds the version finished, so it must look at the record after the
    // wait and not before.
    EXPECT_EQ(second.get(), (Json{{"state", "skipped"}}));
    EXPECT_EQ(commits().size(), 1u);
}

// Signs out while the content is on its way to storage. The upload has to give up, and the version
// has to survive for a later try.
TEST_F(CloudUpload, SignOutDuringAStalledPutAnswersAccountChangedAndKeepsTheVersion) {
    std::string version = enqueue("doc-1", 3);
    Json before = record("doc-1");
    storage.script({.stall = true});
    auto answer = std::async(std::launch::async, [&] { return upload("doc-1", version); });
    // Waits for the PUT to arrive, so that the sign-out falls into the transfer and not before it.
    ASSERT_TRUE(wait_until([&] { return storage.requests().size() == 1; }));
    EXPECT_EQ(run("account_sign_out", {{"owner", kOwner}}), R"({"ok":null})");
    EXPECT_EQ(answer.get(), (Json{{"err", {{"status", 409}, {"message", "account changed"}}}}));
    // The stalled connection itself must be dropped; an error answer with the transfer left open
    // would not be enough.
    EXPECT_TRUE(storage.wait_closed());
    EXPECT_TRUE(server.calls("CommitCloudFile").empty());
    // Compares the whole record, so a change to any field would be noticed, not only to pending.
    EXPECT_EQ(record("doc-1"), before);
    EXPECT_TRUE(content_kept(version));
}

class CloudRetries : public CloudHarness {};

// Two drafts that differ in the base hash: the one that has it moves into the queue, the other
// stays where it is.
TEST_F(CloudRetries, RecoverQueuesOnlyRetriesWithABaseHash) {
    retry("aaaa-0001", "doc-r", kBase);
    retry("aaaa-0002", "doc-n", std::nullopt);
    EXPECT_EQ(run("cloud_queue_recover", {{"owner", kOwner}}), R"({"ok":null})");

    Json queued = record("doc-r");
    EXPECT_EQ(queued["pending"], true);
    EXPECT_EQ(queued["baseRevision"], 4);
    EXPECT_EQ(queued["sha256"], core::sha256_hex(kContent));
    // With the base hash in the record, a later conflict can tell whether the cloud head is still
    // the content this version was made from.
    EXPECT_EQ(queued["baseSha256"], core::sha256_hex(kBase));
    EXPECT_TRUE(content_kept(queued["version"]));
    // The draft goes once the queue holds its content, so the same version does not exist in both
    // places.
    EXPECT_FALSE(draft_exists("aaaa-0001"));
    EXPECT_TRUE(record("doc-n").is_null());
    EXPECT_TRUE(draft_exists("aaaa-0002"));
}

// The upload is for doc-1 and the retry for doc-r, so the wait is per account and not per
// document.
TEST_F(CloudRetries, RecoverWaitsForARunningUploadOfTheAccount) {
    std::string version = enqueue("doc-1", 3);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Reply held = Reply::of(cloud_file("doc-1", "보고서.hwp", 4, kContent));
    held.before = [released] { released.wait(); };
    server.script("CommitCloudFile", held);
    retry("aaaa-0001", "doc-r", kBase);

    auto uploading = std::async(std::launch::async, [&] { return upload("doc-1", version); });
    ASSERT_TRUE(server.wait_for([](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [](const auto& c) { return c.method == "CommitCloudFile"; });
    }));
    auto recovering = std::async(std::launch::async, [&] {
        return run("cloud_queue_recover", {{"owner", kOwner}});
    });
    EXPECT_EQ(recovering.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Recovery has not touched the draft while it waits. It disappears only after the upload is
    // released.
    EXPECT_TRUE(draft_exists("aaaa-0001"));
    release.set_value();
    EXPECT_EQ(uploading.get()["state"], "uploaded");
    EXPECT_EQ(recovering.get(), R"({"ok":null})");
    EXPECT_FALSE(draft_exists("aaaa-0001"));
}

// Calls the promotion directly with callbacks that stand for the session check and the queue, so
// each can refuse on its own.
TEST_F(CloudRetries, PromotionKeepsWhatTheQueueOrTheSessionDoesNotTake) {
    struct Case {
        const char* what;
        std::optional<std::string> base;
        bool session_holds;
        bool queue_takes;
        bool kept;
    } cases[] = {
        {"taken", kBase, true, true, false},
        {"no base hash", std::nullopt, true, true, true},
        {"session changed", kBase, false, true, true},
        {"queue refused", kBase, true, false, true},
    };
    const fs::path sessions = data / "sessions";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The distance from the start of the array is the case's index, giving bbbb-0 to bbbb-3.
        // This needs the loop variable to be a reference; a copy would have an unrelated address.
        std::string draft = retry("bbbb-" + std::to_string(&c - cases), "doc-p", c.base);
        std::vector<std::string> requeued;
        recovery::promote_cloud_retries(
            drafts, sessions, kOwner, [&] { return c.session_holds; },
            [&](const recovery::CloudOrigin& origin, std::string_view, std::string_view,
                std::string_view, std::span<const std::uint8_t> document) {
                // Noted before the answer is given, so a draft the queue refuses is counted as
                // offered too.
                requeued.push_back(origin.id + ":" + std::string(core::as_text(document)));
                return c.queue_takes;
            });
        EXPECT_EQ(draft_exists(draft), c.kept);
        // A draft is offered only with a base hash and an unchanged session. The refused case is
        // offered once and still kept.
        EXPECT_EQ(requeued.size(), c.base && c.session_holds ? 1u : 0u);
        // A kept retry is a leftover again, not held by this process.
        EXPECT_FALSE(drafts.owns(draft));
        // Clears what this case kept. Otherwise the draft left by the changed session, which has a
        // base hash, would be offered again in the last case and make its count 2.
        if (draft_exists(draft)) fs::remove_all(data / "cloud-recovery" / draft);
    }
}

// Sets up the same two kinds of draft for two owners and deletes one account. The second owner's
// drafts show that the removal goes by owner.
TEST_F(CloudRetries, AccountDeletionRemovesTheAccountsDraftsInBothTrees) {
    retry("cccc-0001", "doc-1", kBase);
    session_draft("cccc-0002", kOwner);
    retry("cccc-0003", "doc-2", kBase, "owner-2");
    session_draft("cccc-0004", "owner-2");
    enqueue("doc-1", 3);
    // A folder the queue does not use, to show that the account's whole directory goes and not
    // just its backups.
    fs::create_directories(data / "accounts" / kOwner / "other");
    server.set_default("DeleteAccount", Reply::of(account::pb::Empty{}));

    EXPECT_EQ(run("account_delete", {{"owner", kOwner}}), R"({"ok":null})");
    EXPECT_FALSE(draft_exists("cccc-0001"));
    EXPECT_FALSE(draft_exists("cccc-0002"));
    EXPECT_TRUE(draft_exists("cccc-0003"));
    EXPECT_TRUE(draft_exists("cccc-0004"));
    EXPECT_FALSE(fs::exists(data / "accounts" / kOwner));
}

}  // namespace
