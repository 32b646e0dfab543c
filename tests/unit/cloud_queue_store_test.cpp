// The cloud save queue's folder: the stored record, what a new version
// inherits from the record it joins, finishing a version, the quota, the
// sweep of orphaned content, names cut to the cloud's limit and the locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "account/failure.hpp"
#include "cloud_queue/blocking.hpp"
#include "cloud_queue/locks.hpp"
#include "cloud_queue/store.hpp"
#include "core/crypto.hpp"
#include "file_io/replace.hpp"
#include "support/temp_dir.hpp"

namespace cq = cloud_queue;
namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// 64 characters is the length a base hash must have to be kept by enqueue. The two differ so that
// a test can tell which of two hashes ended up in a record.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// Each test gets a new fixture and so a new temporary folder. `put` goes through enqueue and
// leaves a record and its content; `store` writes a record alone, for states in which the content
// does not matter.
class CloudQueueStore : public ::testing::Test {
  protected:
    // Enqueues `text` as the next version of `id`; the version must be stored.
    cq::Pending put(const std::string& id, std::int64_t base, const std::string& text,
                    std::optional<std::string> base_hash = std::nullopt,
                    const std::string& name = "보고서.hwp") {
        auto bytes = bytes_of(text);
        auto r = cq::enqueue(root, id, base, base_hash, name, bytes, {});
        // A failure is reported here without ending the test, and the caller goes on with an empty
        // record.
        EXPECT_TRUE(r) << (r ? "" : account::Failure::of(r.error()).debug_text());
        return r ? *r : cq::Pending{};
    }
    // Stores a record as it stands, without content.
    void store(const cq::Pending& r) {
        // The queue folder does not exist in a new fixture, and a test may store a record before
        // anything was enqueued.
        fs::create_directories(root);
        // A failed ASSERT returns from this helper, not from the test that called it.
        ASSERT_TRUE(cq::save_record(root, r));
    }
    // A missing record gives nullopt without a failure; one that cannot be read gives nullopt too,
    // but fails the test.
    std::optional<cq::Pending> stored(const std::string& id) {
        auto r = cq::read_record(cq::manifest(root, id));
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    bool has_content(const std::string& version) { return fs::exists(root / (version + ".bin")); }
    // Gathers content files and unfinished writes but not records, so that comparing two results
    // shows whether a call left anything behind.
    std::set<std::string> leftovers() {
        std::set<std::string> out;
        for (const auto& name : names_in(root))
            if (name.ends_with(".bin") || name.ends_with(".writing")) out.insert(name);
        return out;
    }
    // Dates the file `by` before `now`.
    void age(const fs::path& path, std::chrono::system_clock::time_point now,
             std::chrono::seconds by) {
        // The file clock may count from another epoch than the system clock, hence the conversion.
        // A negative `by` dates the file ahead of `now`.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now - by));
    }

    // Builds a record in memory only. Its hash is fixed and describes no content, so such a record
    // suits tests that do not read the queued bytes.
    static cq::Pending record(std::string id, std::string version, bool pending, std::int64_t base,
                              std::uint64_t size = 1) {
        cq::Pending r;
        r.id = std::move(id);
        r.version = std::move(version);
        r.name = "문서.hwp";
        r.sha256 = kHashA;
        r.size = size;
        r.pending = pending;
        r.base_revision = base;
        return r;
    }

    // Must stay declared before `root`, whose initialiser uses it.
    testing_support::TempDir dir;
    fs::path root = dir / "backups";
};

}  // namespace

TEST_F(CloudQueueStore, RecordIsStoredCompactWithItsKeysInOrder) {
    cq::Pending r = record("doc-1", "v1", true, 3, 1234);
    r.base_sha256 = kHashB;
    r.copy_name = "보고서 (이 기기 사본 2).hwp";
    r.moved_to = "copy-1";
    // The comparison is byte for byte, so key order and spacing count. The unset copy id and copy
    // version leave no keys behind, not even nulls.
    EXPECT_EQ(cq::record_text(r),
              R"({"id":"doc-1","version":"v1","name":"문서.hwp","sha256":")" + kHashA +
                  R"(","size":1234,"pending":true,"baseRevision":3,"movedTo":"copy-1",)"
                  R"("copyName":"보고서 (이 기기 사본 2).hwp","baseSha256":")" +
                  kHashB + R"("})");
    store(r);
    EXPECT_EQ(read_file(cq::manifest(root, "doc-1")), cq::record_text(r));
}

TEST_F(CloudQueueStore, EveryFieldWrittenIsReadBack) {
    // The base is 2^53 + 1, which a double cannot hold, and the size is the largest 64-bit
    // unsigned value, so a detour through floating point would change them. parse_record takes
    // this size; the limit on sizes is applied by read_record.
    cq::Pending r = record("doc-1", "v1", true, 9'007'199'254'740'993, 18'446'744'073'709'551'615u);
    r.moved_to = "m";
    r.copy_name = "c.hwp";
    r.copy_id = "i";
    r.copy_version = "cv";
    r.base_sha256 = kHashB;
    auto read = cq::parse_record(cq::record_text(r));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, r);
}

TEST_F(CloudQueueStore, StoredRecordsAreCheckedAndNormalisedWhenRead) {
    // Left open after the hash so that each case can add its own fields. It is 114 characters
    // long: with `,"size":1}` the closing brace is character 124, the column in the missing-field
    // message, and the second "size" key ends at character 145. Changing the head shifts both
    // columns.
    const std::string head = R"({"id":"d","version":"v","name":"n.hwp","sha256":")" + kHashA + "\"";
    struct Case {
        std::string text;
        std::string expected;  // the record as read again, or the failure
    };
    const Case cases[] = {
        // A missing revision is 0; null optionals are absent; unknown keys ignored.
        {head + R"(,"size":1,"pending":true,"movedTo":null,"other":[1]})",
         head + R"(,"size":1,"pending":true,"baseRevision":0})"},
        // A pending conflict copy gets its id and version from the version.
        {head + R"(,"size":1,"pending":true,"baseRevision":2,"copyName":"c.hwp"})",
         head + R"(,"size":1,"pending":true,"baseRevision":2,"copyName":"c.hwp","copyId":")" +
             cq::copy_document_id("v") + R"(","copyVersion":"v"})"},
        {head + R"(,"size":1,"pending":false,"copyName":"c.hwp"})",
         head + R"(,"size":1,"pending":false,"baseRevision":0,"copyName":"c.hwp"})"},
        {head + R"(,"size":1})", "500 missing field `pending` at line 1 column 124"},
        {head + R"(,"size":1,"pending":true,"size":2})",
         "500 duplicate field `size` at line 1 column 145"},
        {head + R"(,"size":0,"pending":true})", "500 invalid backup queue"},
        {head + R"(,"size":52428801,"pending":true})", "500 invalid backup queue"},
        {head + R"(,"size":1,"pending":true,"baseRevision":-1})", "500 invalid backup queue"},
        {head + R"(,"size":1,"pending":true,"copyId":"a b"})", "500 invalid backup queue"},
        {R"({"id":"d","version":"v","name":"a/b","sha256":")" + kHashA +
             R"(","size":1,"pending":true})",
         "500 invalid backup queue"},
    };
    for (const Case& c : cases) {
        // The file is called d.json because the id in the head is d; under another name each
        // record would be refused for that alone.
        write_file(dir / "d.json", c.text);
        auto r = cq::read_record(dir / "d.json");
        // A record that was read is written out again for the comparison, which shows what reading
        // added or dropped. A refused one is shown as its status and message.
        std::string got =
            r ? cq::record_text(**r)
              : std::to_string(account::Failure::of(r.error()).status) + " " + r.error().message;
        EXPECT_EQ(got, c.expected) << c.text;
    }
    // The file's name must be the record's id.
    write_file(dir / "a.json", head + R"(,"size":1,"pending":true})");
    EXPECT_EQ(cq::read_record(dir / "a.json").error().message, "invalid backup queue");
    // No file is a successful read of no record, not an error.
    EXPECT_EQ(cq::read_record(dir / "missing.json").value(), std::nullopt);
}

TEST_F(CloudQueueStore, LargestDocumentIsQueuedAndInvalidOnesLeaveNothing) {
    // 52,428,800 bytes, or 50 MiB, is the largest size accepted.
    std::vector<std::uint8_t> largest(52'428'800, 'x');
    auto r = cq::enqueue(root, "doc-1", 4, kHashB, "보고서.hwp", largest, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version.size(), 32u);
    EXPECT_EQ(r->version.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(cq::manifest(root, "doc-1")),
              R"({"id":"doc-1","version":")" + r->version + R"(","name":"보고서.hwp","sha256":")" +
                  core::sha256_hex(largest) +
                  R"(","size":52428800,"pending":true,"baseRevision":4,"baseSha256":")" + kHashB +
                  R"("})");
    EXPECT_EQ(read_file(root / (r->version + ".bin")).size(), largest.size());
    // Taken after the accepted version was stored, so that its own content does not count as
    // something left by the refusals below.
    auto before = leftovers();

    // One byte over the limit. It is added before the cases are built because they hold spans into
    // this vector, and growing it can move its storage and leave earlier spans dangling.
    largest.push_back('x');
    std::vector<std::uint8_t> one{'x'};
    struct Case {
        std::string id;
        std::int64_t base;
        std::string name;
        std::span<const std::uint8_t> bytes;
    };
    // Each row breaks one rule: size over the limit, no content, a slash, a backslash, a NUL, an
    // empty name, a negative base, an id of 129 characters, an id with a space. The NUL name is
    // given its length of 3, since a plain literal would end at the NUL.
    const Case refused[] = {
        {"doc-2", 0, "a.hwp", largest},
        {"doc-2", 0, "a.hwp", {}},
        {"doc-2", 0, "a/b.hwp", one},
        {"doc-2", 0, "a\\b.hwp", one},
        {"doc-2", 0, std::string("a\0b", 3), one},
        {"doc-2", 0, "", one},
        {"doc-2", -1, "a.hwp", one},
        {std::string(129, 'd'), 0, "a.hwp", one},
        {"doc 2", 0, "a.hwp", one},
    };
    for (const Case& c : refused) {
        auto refusal = cq::enqueue(root, c.id, c.base, std::nullopt, c.name, c.bytes, {});
        ASSERT_FALSE(refusal) << c.id << " " << c.name;
        // Each refusal has the same status and message, whichever rule was broken.
        EXPECT_EQ(account::Failure::of(refusal.error()),
                  account::Failure::make(413, "invalid backup file"));
    }
    EXPECT_EQ(leftovers(), before);
    EXPECT_FALSE(fs::exists(cq::manifest(root, "doc-2")));
}

TEST_F(CloudQueueStore, NewVersionReplacesTheQueuedOneAndItsContent) {
    auto first = put("doc", 2, "one", kHashA);
    auto second = put("doc", 2, "two", kHashB);
    EXPECT_EQ(second.base_revision, 2);
    EXPECT_EQ(second.base_sha256, kHashB);
    // The older version's content goes as soon as the newer one takes the record, so a document
    // has at most one queued content file here.
    EXPECT_FALSE(has_content(first.version));
    EXPECT_TRUE(has_content(second.version));
    EXPECT_EQ(stored("doc"), second);

    // Only a hash of 64 characters counts, whatever they are.
    EXPECT_EQ(put("doc", 2, "3", std::string(63, 'a')).base_sha256, std::nullopt);
    // The record joined is at the same base 2, and an equal base lends no hash: the version with
    // 63 characters ended with none although the record it joined held kHashB.
    EXPECT_EQ(put("doc", 2, "4", std::string(65, 'a')).base_sha256, std::nullopt);
    EXPECT_EQ(put("doc", 2, "5", std::string(64, 'z')).base_sha256, std::string(64, 'z'));
}

TEST_F(CloudQueueStore, MergeTakesWhatTheRecordKnowsBetter) {
    struct Case {
        std::string what;
        cq::Pending current;
        std::optional<cq::Pending> copy;  // a record of the copy "c", when present
        std::int64_t base;
        // The merged record's id, base, base hash and name.
        std::string id;
        std::int64_t merged_base;
        std::optional<std::string> merged_hash;
        std::string name;
        // Whether the merged record still carries the name and id of a conflict copy chosen
        // earlier.
        bool copy_fields;
    };
    // Finished at base 5, so its content is what revision 5 holds. A version from base 3 therefore
    // takes 5 as its base and this record's own hash, kHashA, as its base hash; one from base 7
    // keeps the values it came with.
    cq::Pending finished = record("d", "old", false, 5);
    finished.name = "저장된 이름.hwp";
    // Still pending, so its own hash kHashA belongs to unsent content. The hash to pass on is that
    // of its base, kHashB.
    cq::Pending pending_newer = record("d", "old", true, 5);
    pending_newer.base_sha256 = kHashB;
    pending_newer.name = "저장된 이름.hwp";
    // The document moved to "c" at base 3. A version from base 3 follows it there, while one from
    // base 4 was made after the move and stays with "d".
    cq::Pending moved = record("d", "old", false, 3);
    moved.moved_to = "c";
    // With no record for "c" the moved version starts at base 0 without a hash, as the old
    // document's base means nothing there. This record is at 8, above 0, so its base and name win;
    // it has no base hash, so none results.
    cq::Pending copy_newer = record("c", "cv", true, 8);
    copy_newer.name = "사본.hwp";
    // A copy was chosen for the pending version at base 4. A new version from 4 keeps that choice;
    // one from 5 starts clean.
    cq::Pending with_copy = record("d", "old", true, 4);
    with_copy.copy_name = "d (이 기기 사본 2).hwp";
    with_copy.copy_id = "copy-id";
    with_copy.copy_version = "old";

    const Case cases[] = {
        {"a finished record at a newer base lends its name and hash",
         finished,
         {},
         3,
         "d",
         5,
         kHashA,
         "저장된 이름.hwp",
         false},
        {"a pending record at a newer base lends its base hash",
         pending_newer,
         {},
         3,
         "d",
         5,
         kHashB,
         "저장된 이름.hwp",
         false},
        {"an older record takes the page's base",
         finished,
         {},
         7,
         "d",
         7,
         kHashB,
         "새 이름.hwp",
         false},
        {"work from before a move goes to the copy",
         moved,
         {},
         3,
         "c",
         0,
         std::nullopt,
         "새 이름.hwp",
         false},
        {"and takes the copy's newer base and name", moved, copy_newer, 3, "c", 8, std::nullopt,
         "사본.hwp", false},
        {"work after the move stays", moved, {}, 4, "d", 4, kHashB, "새 이름.hwp", false},
        {"a pending copy goes on at the same base",
         with_copy,
         {},
         4,
         "d",
         4,
         kHashB,
         "새 이름.hwp",
         true},
        {"but not from a newer base", with_copy, {}, 5, "d", 5, kHashB, "새 이름.hwp", false},
    };
    for (const Case& c : cases) {
        // Records of "d" and "c" from the case before would otherwise join in the next merge.
        fs::remove_all(root);
        store(c.current);
        if (c.copy) store(*c.copy);
        // Calls the merge by itself, without content. The arguments stay the same but for the
        // base, so differences in the result come from the stored records; the id is "d" each
        // time, and the id returned tells where the version went.
        auto r = cq::record_enqueued(root, "d", c.base, kHashB, "새 이름.hwp", "new", kHashA, 3);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->id, c.id) << c.what;
        EXPECT_EQ(r->base_revision, c.merged_base) << c.what;
        EXPECT_EQ(r->base_sha256, c.merged_hash) << c.what;
        EXPECT_EQ(r->name, c.name) << c.what;
        EXPECT_EQ(r->copy_name.has_value(), c.copy_fields) << c.what;
        if (c.copy_fields) {
            EXPECT_EQ(r->copy_id, "copy-id") << c.what;
        }
        EXPECT_TRUE(r->pending && !r->moved_to) << c.what;
        // The record returned must be the one on disk, found under the merged id.
        EXPECT_EQ(stored(c.id), *r) << c.what;
    }
}

TEST_F(CloudQueueStore, CompleteFinishesTheVersionOrRebasesANewerOne) {
    auto sent = put("doc", 3, "sent");
    // The record still names the version that was sent, so it is finished: it takes the cloud's
    // revision 4, and the content, no longer needed, is deleted.
    ASSERT_TRUE(cq::complete(root, sent, 4));
    auto done = *stored("doc");
    EXPECT_FALSE(done.pending);
    EXPECT_EQ(done.base_revision, 4);
    EXPECT_EQ(done.version, sent.version);
    EXPECT_FALSE(has_content(sent.version));

    // Sent at base 4 while a newer version from base 4 was queued.
    sent = put("doc", 4, "sent again");
    auto newer = put("doc", 4, "newer");
    // The record now names `newer`, whose base 4 equals that of `sent`. Since revision 7 holds
    // what was sent, the newer version is set on top of it: base 7, with the hash of the sent
    // content as its base hash. Without this it would still claim to start from revision 4.
    ASSERT_TRUE(cq::complete(root, sent, 7));
    auto rebased = *stored("doc");
    EXPECT_EQ(rebased.version, newer.version);
    EXPECT_TRUE(rebased.pending);
    EXPECT_EQ(rebased.base_revision, 7);
    EXPECT_EQ(rebased.base_sha256, sent.sha256);
    EXPECT_TRUE(has_content(newer.version));

    // A newer version from another base is left alone.
    auto other = put("doc", 9, "other base");
    // `newer` was queued from base 4, and that is the base compared, not the 7 its stored record
    // had later. The queued version is at 9, so it was not made from the same state and keeps its
    // base.
    ASSERT_TRUE(cq::complete(root, newer, 8));
    EXPECT_EQ(stored("doc"), other);

    // Without a record the content still goes.
    write_file(root / "gone.bin", "x");
    // The version is called "gone" to match the file written by hand; no manifest for "none"
    // exists, and that is no failure.
    ASSERT_TRUE(cq::complete(root, record("none", "gone", true, 0), 1));
    EXPECT_FALSE(has_content("gone"));
}

TEST_F(CloudQueueStore, QuotaCountsOtherPendingVersionsOnly) {
    // 190 full documents and one of 38,527,990 bytes: 9,999,999,990 bytes.
    for (int i = 0; i < 190; ++i) store(record("o" + std::to_string(i), "v", true, 0, 52'428'800));
    // The records have no content files, so the quota must be summed from their sizes. 190 ×
    // 52,428,800 is 9,961,472,000, and this one brings the sum to ten bytes below 10,000,000,000.
    store(record("last", "v", true, 0, 38'527'990));
    // Neither the document's own queued version nor finished records count.
    store(record("doc", "v", true, 0, 52'428'800));
    store(record("done", "v", false, 0, 52'428'800));

    // Eleven bytes would bring the sum to 10,000,000,001.
    auto refused = cq::enqueue(root, "doc", 0, std::nullopt, "a.hwp", bytes_of("elevenbytes"), {});
    EXPECT_EQ(account::Failure::of(refused.error()),
              account::Failure::make(413, "backup queue is full"));
    // Ten bytes reach the limit exactly, which is still allowed.
    EXPECT_TRUE(put("doc", 0, "ten bytes!").pending);
}

TEST_F(CloudQueueStore, QueuedBytesAreCheckedAgainstTheRecord) {
    auto r = put("doc", 0, "content");
    EXPECT_EQ(*cq::queued_bytes(root, r), bytes_of("content"));
    // One byte short of what was queued, so the content no longer matches the record. It is
    // reported as a failure instead of returning the bytes.
    write_file(root / (r.version + ".bin"), "conten");
    EXPECT_EQ(account::Failure::of(cq::queued_bytes(root, r).error()),
              account::Failure::make(500, "backup queue checksum mismatch"));
    fs::remove(root / (r.version + ".bin"));
    // Missing content gives the system's own error text, distinct from the checksum failure above.
    EXPECT_EQ(account::Failure::of(cq::queued_bytes(root, r).error()),
              account::Failure::other("No such file or directory (os error 2)"));
}

TEST_F(CloudQueueStore, SweepDeletesOnlyOldUnreferencedContent) {
    auto kept = put("doc", 0, "kept");
    auto done = put("done", 0, "finished");
    // Marks the record finished without going through complete, which would delete the content.
    // What remains is a content file that no pending record needs.
    ASSERT_TRUE(cq::save_record(root, [&] {
        auto r = done;
        r.pending = false;
        return r;
    }()));
    write_file(root / "young.bin", "x");
    write_file(root / "old.bin", "x");
    write_file(root / "future.bin", "x");
    write_file(root / "old.txt", "x");
    // Taken once and handed to the sweep, so the ages below are exact to the second and the test
    // need not wait.
    auto now = std::chrono::system_clock::now();
    // All four are old enough to go. The pending version is held by its record and old.txt by its
    // ending, which leaves two to delete.
    const std::string old[] = {"old.bin", "old.txt", kept.version + ".bin", done.version + ".bin"};
    for (const std::string& name : old) age(root / name, now, std::chrono::seconds(400));
    age(root / "young.bin", now, std::chrono::seconds(299));
    age(root / "future.bin", now, -std::chrono::seconds(60));

    // A record that cannot be read stops every deletion.
    write_file(root / "a.json", read_file(cq::manifest(root, "doc")));
    testing::internal::CaptureStderr();
    EXPECT_EQ(*cq::sweep(root, now), 0u);
    // Listing skips the unreadable record and goes on, where the sweep deletes nothing. The
    // finished record is absent because the list holds pending ones.
    EXPECT_EQ(*cq::records(root), std::vector<cq::Pending>{kept});
    std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.find("클라우드 저장 대기열 기록을 건너뜁니다 " + (root / "a.json").string() +
                         ": status 500: invalid backup queue\n"),
              0u)
        << lines;
    // One line from the sweep and one from the listing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    fs::remove(root / "a.json");

    EXPECT_EQ(*cq::sweep(root, now), 2u);
    EXPECT_EQ(leftovers(),
              (std::set<std::string>{kept.version + ".bin", "young.bin", "future.bin"}));
    // 300 whole seconds is old enough.
    EXPECT_EQ(*cq::sweep(root, now + std::chrono::seconds(1)), 1u);
    EXPECT_FALSE(fs::exists(root / "young.bin"));
}

// A copy of the program killed while it wrote a version's content leaves the
// writer's temporary behind under a name no later write reuses; the sweep
// takes it once its writer is gone and it is old enough, and nothing else.
TEST_F(CloudQueueStore, SweepDeletesContentTemporariesOfWritersThatAreGone) {
    pid_t child = ::fork();
    // The child does nothing but wait for its signal. Should it wake otherwise, it leaves with
    // _exit, so that it does not run on into the rest of the test or clean up the parent's
    // temporary folder.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping is needed: until then the killed child remains as a zombie, and its process id still
    // counts as existing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string killed = std::to_string(child);
    // The parent of the test process serves as another process that is still running.
    const std::string running = std::to_string(::getppid());
    const std::string version = core::random_hex(16);
    auto temporary = [](const std::string& target, const std::string& pid,
                        const std::string& n = "0") {
        return file_io::beside_temporary_name(target, pid, n);
    };

    using std::chrono::seconds;
    struct Leftover {
        std::string name;
        seconds age;
        bool removed;
    };
    // The first row is the one to be deleted; the others each differ from it in one respect that
    // must save them, such as a target name one digit short, a letter outside lower-case hex, or a
    // counter with a leading zero. The array hides the fixture's method of the same name within
    // this test.
    const Leftover leftovers[] = {
        {temporary(version + ".bin", killed), seconds(300), true},
        {temporary(version + ".bin", killed, "1"), seconds(299), false},  // young
        {temporary(version + ".bin", killed, "2"), -seconds(60), false},  // dated ahead
        {temporary(version + ".bin", running), seconds(400), false},      // its writer runs
        {temporary(version + ".bin", std::to_string(::getpid())), seconds(400), false},
        // Not the content of a version made here.
        {temporary(version.substr(1) + ".bin", killed), seconds(400), false},
        {temporary(version.substr(0, 31) + "G.bin", killed), seconds(400), false},
        {temporary("doc.json", killed), seconds(400), false},
        {temporary(version + ".bin", killed, "01"), seconds(400), false},
        {temporary(version + ".bin", killed) + ".bak", seconds(400), false},
    };
    auto now = std::chrono::system_clock::now();
    // Dated with utimensat, a link's own time included.
    auto date = [&](const fs::path& path, seconds by) {
        auto when =
            std::chrono::duration_cast<std::chrono::nanoseconds>((now - by).time_since_epoch());
        // The first entry is the access time and the second the modification time.
        // AT_SYMLINK_NOFOLLOW below matters for the link: dating through it would change the kept
        // content instead.
        timespec times[2];
        times[0].tv_sec = static_cast<time_t>(when.count() / 1'000'000'000);
        times[0].tv_nsec = static_cast<long>(when.count() % 1'000'000'000);
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    auto kept = put("doc", 0, "kept");
    for (const Leftover& leftover : leftovers) {
        write_file(root / leftover.name, "half a document");
        date(root / leftover.name, leftover.age);
    }
    // Named like a gone writer's old temporary, but a folder and a link.
    const std::string folder = temporary(version + ".bin", killed, "5");
    const std::string link = temporary(version + ".bin", killed, "6");
    fs::create_directory(root / folder);
    // The link points at content that is still queued, so following it would put a real document
    // at risk.
    fs::create_symlink(root / (kept.version + ".bin"), root / link);
    date(root / folder, seconds(400));
    date(root / link, seconds(400));

    // The count covers the folder and the link too: one deletion means neither was taken for a
    // leftover.
    EXPECT_EQ(*cq::sweep(root, now), 1u);
    // Looks at each name itself, without following links.
    for (const Leftover& leftover : leftovers)
        EXPECT_EQ(fs::exists(fs::symlink_status(root / leftover.name)), !leftover.removed)
            << leftover.name;
    EXPECT_TRUE(fs::is_directory(root / folder));
    EXPECT_TRUE(fs::is_symlink(root / link));
    EXPECT_EQ(*cq::queued_bytes(root, kept), bytes_of("kept"));
}

TEST_F(CloudQueueStore, NamesAreCutToTheLimitKeepingTheirEnding) {
    // Sixteen characters, ending included. The sign of a conflict copy is kept with the extension,
    // so that a shortened name can still be told from the original's.
    const std::string copy = " (이 기기 사본 2).hwp";
    struct Case {
        std::string name;
        std::string expected;
    };
    auto chars = [](const char* c, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += c;
        return s;
    };
    // The limit is 255 characters, not bytes: 255 times 가 is 765 bytes and stays whole. Otherwise
    // the stem gives way: 251 + 4, 239 + 16, and 235 + 16 + 4 with .bak. A leading dot starts no
    // ending, and an ending of 300 characters is too long to keep, so those names are cut at the
    // back.
    const Case cases[] = {
        {chars("가", 255), chars("가", 255)},
        {chars("가", 300) + ".hwp", chars("가", 251) + ".hwp"},
        {chars("a", 300) + copy, chars("a", 239) + copy},
        {chars("a", 300) + copy + ".bak", chars("a", 235) + copy + ".bak"},
        {"." + chars("a", 300), ("." + chars("a", 300)).substr(0, 255)},
        {chars("a", 300), chars("a", 255)},
        {"a." + chars("b", 300), "a." + chars("b", 253)},
    };
    for (const Case& c : cases) EXPECT_EQ(cq::fit_queued_name(c.name), c.expected) << c.name;
}

TEST_F(CloudQueueStore, IdsOfRootsCopiesAndLegacyPaths) {
    EXPECT_EQ(cq::root(dir.path(), "Local").value(), dir / "accounts" / "Local" / "backups");
    // "local" is refused while "Local" above is accepted, so the comparison heeds case. The others
    // could not serve as a single folder name or are too long.
    const std::string refused[] = {"local", "", "a/b", "..", std::string(129, 'a')};
    for (const std::string& owner : refused)
        EXPECT_EQ(account::Failure::of(cq::root(dir.path(), owner).error()),
                  account::Failure::make(400, "invalid backup owner"));

    std::string id = cq::copy_document_id("v1");
    // The id depends on the version alone, so a repeated attempt for the same version arrives at
    // the same copy.
    EXPECT_EQ(id, cq::copy_document_id("v1"));
    EXPECT_NE(id, cq::copy_document_id("v2"));
    ASSERT_EQ(id.size(), 36u);
    // The usual layout of a UUID: groups of 8, 4, 4, 4 and 12 characters.
    for (std::size_t dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');

    // Without a device file there is no legacy id to compute, which is not an error.
    EXPECT_EQ(*cq::legacy_id(root, "/home/a/b.hwp"), std::nullopt);
    fs::create_directories(root);
    write_file(root / "device", "mac-1\n");
    // The file's text goes into the hash as it stands, line break included. Trimming it would give
    // another id for the same path.
    EXPECT_EQ(*cq::legacy_id(root, "/home/a/b.hwp"), core::sha256_hex("mac-1\n:/home/a/b.hwp"));
}

TEST_F(CloudQueueStore, RenameAndRemoveKeepTheRecordInStep) {
    auto r = put("doc", 3, "x");
    // The record is at base 3, the base given, so it moves on to 4 with the new name.
    ASSERT_TRUE(cq::rename_queued(root, "doc", "새.hwp", 3, 4));
    EXPECT_EQ(stored("doc")->name, "새.hwp");
    EXPECT_EQ(stored("doc")->base_revision, 4);
    // The same base 3 no longer matches the record's 4, so the 9 is not taken over.
    ASSERT_TRUE(cq::rename_queued(root, "doc", "또.hwp", 3, 9));
    EXPECT_EQ(stored("doc")->base_revision, 4);
    // Renaming a document that has no record succeeds and creates none.
    ASSERT_TRUE(cq::rename_queued(root, "none", "a.hwp", 0, 1));
    EXPECT_FALSE(fs::exists(cq::manifest(root, "none")));

    ASSERT_TRUE(cq::remove_document(root, "doc"));
    EXPECT_FALSE(fs::exists(cq::manifest(root, "doc")));
    EXPECT_FALSE(has_content(r.version));
}

TEST_F(CloudQueueStore, DocumentLockTravelsAndHoldsTheAccountShared) {
    cq::Locks locks;
    auto guard = cq::document_lock(locks, "acct-doc", "d1", {});
    ASSERT_TRUE(guard);
    // Another document of the account is free; the same one waits.
    EXPECT_TRUE(cq::document_lock(locks, "acct-doc", "d2", {}));
    std::stop_source stopped;
    // With the stop requested beforehand, a lock that is held makes the call fail at once instead
    // of blocking the test.
    stopped.request_stop();
    EXPECT_FALSE(cq::document_lock(locks, "acct-doc", "d1", stopped.get_token()));
    // The account's exclusive lock waits for the shared hold.
    EXPECT_FALSE(cq::account_lock(locks, "acct-doc", stopped.get_token()));

    // The guard is released on another thread than the one that took it, so the lock must not be
    // tied to its thread as a standard mutex is. The lambda is mutable because moving out of its
    // capture changes it.
    std::jthread carrier([moved = std::move(*guard)]() mutable { auto gone = std::move(moved); });
    // The release must be over before the exclusive lock is asked for.
    carrier.join();
    // No stop is given here, so a shared hold left behind would make this wait without end. The
    // guard is a temporary and is gone by the next statement.
    ASSERT_TRUE(cq::account_lock(locks, "acct-doc", {}));
    EXPECT_TRUE(cq::document_lock(locks, "acct-doc", "d1", {}));
}

// Work that rewrites an account's whole queue keeps the account's lock until
// it has ended: a stopped command passes the stop on to its work and lets go
// of the lock only after, so no reader gets in beside the work.
TEST(CloudQueueLocks, AStoppedCommandKeepsTheAccountLockUntilItsWorkEnds) {
    cq::Locks locks;
    core::TaskPool pool({.name = "queue-work", .max_threads = 2});
    // Guards the flags below while the threads run.
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, work_stopped = false, reader_in = false, released = false;
    // Starts as true so that work which never reaches its last lines fails the check at the end.
    bool reader_in_beside_work = true;
    auto set = [&](bool& flag) {
        {
            std::lock_guard guard(mutex);
            flag = true;
        }
        changed.notify_all();
    };
    auto wait_until = [&](auto ready) {
        std::unique_lock guard(mutex);
        // The condition is evaluated with the mutex held, so the lambdas passed in may read the
        // flags directly.
        changed.wait(guard, ready);
    };

    std::stop_source command;
    std::jthread running([&] {
        auto done =
            cq::blocking_alone(locks, "acct-stopped", pool, command.get_token(),
                               [&](std::stop_token work_stop) -> core::Status {
                                   set(started);
                                   // The callback runs on the thread that requests the stop, or
                                   // right here if that has already happened, and it takes the
                                   // mutex; the mutex must therefore not be held at this point.
                                   std::stop_callback seen(work_stop, [&] { set(work_stopped); });
                                   // Work that takes its time to wind down after the stop.
                                   wait_until([&] { return released; });
                                   // Declared after the stop callback and so released before it.
                                   // In the other order, the callback's destructor could wait for
                                   // a call that is itself waiting for this mutex.
                                   std::lock_guard guard(mutex);
                                   reader_in_beside_work = reader_in;
                                   return {};
                               });
        // The command is stopped but still returns the result of its work, since it waited for the
        // work to end.
        EXPECT_TRUE(done);
    });
    // Once the work has started, the account's lock is held, so the reader below is sure to find
    // it taken.
    wait_until([&] { return started; });
    std::jthread reader([&] {
        // Asks for a shared hold on the account and has no stop of its own, so it waits until the
        // command lets go.
        auto guard = cq::document_lock(locks, "acct-stopped", "doc", {});
        EXPECT_TRUE(guard);
        set(reader_in);
    });
    command.request_stop();
    // Either the stop reaches the work, or the reader gets in while it runs.
    wait_until([&] { return work_stopped || reader_in; });
    EXPECT_TRUE(work_stopped);
    EXPECT_FALSE(reader_in);
    set(released);
    // `released` had to be set first, or the work would not end and this join would hang. The
    // reader can finish only after it.
    running.join();
    reader.join();
    // Both threads have been joined, so the flags can be read without the mutex.
    EXPECT_FALSE(reader_in_beside_work);
    EXPECT_TRUE(reader_in);
}
