// Conflict copies and recovered versions in the queue folder: the copy
// chosen for a version and kept across attempts, the line of edits moved to
// the copy (also when a newer version was queued meanwhile), and retries put
// back into the queue.
#include <gtest/gtest.h>

#include "account/failure.hpp"
#include "cloud_queue/copies.hpp"
#include "core/crypto.hpp"
#include "support/temp_dir.hpp"

namespace cq = cloud_queue;
namespace fs = std::filesystem;

namespace {

class CloudQueueCopies : public ::testing::Test {
  protected:
    cq::Pending put(const std::string& id, std::int64_t base, const std::string& text) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        auto r = cq::enqueue(root, id, base, std::nullopt, "보고서.hwp", bytes, {});
        EXPECT_TRUE(r) << (r ? "" : account::Failure::of(r.error()).debug_text());
        return r ? *r : cq::Pending{};
    }
    std::optional<cq::Pending> stored(const std::string& id) {
        auto r = cq::read_record(cq::manifest(root, id));
        return r ? *r : std::nullopt;
    }
    static account::pb::CloudFile copy_file(const std::string& id) {
        account::pb::CloudFile f;
        f.set_id(id);
        f.set_name("사본.hwp");
        f.set_revision(1);
        return f;
    }

    testing_support::TempDir dir;
    fs::path root = dir.path() / "backups";
};

TEST_F(CloudQueueCopies, TheCopyIsChosenOnceAndRenewedOnlyOnRequest) {
    cq::Pending r = put("doc-1", 2, "a");
    auto first = cq::remember_copy(root, r, "사본.hwp", std::nullopt);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (cq::CopyAttempt{cq::copy_document_id(r.version), "사본.hwp", r.version}));
    // Stored: a second choice with another name finds the first one.
    EXPECT_EQ(**cq::remember_copy(root, r, "다른 이름.hwp", std::nullopt), **first);
    EXPECT_EQ(**cq::remember_copy(root, r, "", cq::CopyRetry{**first, true}), **first);
    auto renewed = cq::remember_copy(root, r, "", cq::CopyRetry{**first, false});
    EXPECT_NE((*renewed)->id, (*first)->id);
    EXPECT_EQ((*renewed)->version, r.version);
    EXPECT_EQ(stored("doc-1")->copy_id, (*renewed)->id);

    // A newer version took the record: nothing is chosen or written.
    cq::Pending newer = put("doc-1", 2, "b");
    EXPECT_EQ(*cq::remember_copy(root, r, "사본.hwp", std::nullopt), std::nullopt);
    EXPECT_EQ(stored("doc-1")->version, newer.version);

    cq::Pending other = put("doc-2", 2, "c");
    auto refused = cq::remember_copy(root, other, "a/b.hwp", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid cloud file");
}

TEST_F(CloudQueueCopies, MovingToTheCopyCarriesANewerVersionAlong) {
    cq::Pending copied = put("doc-1", 2, "a");
    cq::Pending newer = put("doc-1", 2, "b");
    // A copy id that cannot name a record file writes nothing.
    for (const std::string& bad :
         {std::string("../x"), std::string("a/b"), std::string(129, 'a')}) {
        EXPECT_EQ(cq::move_to_copy(root, copied, copied.version, copy_file(bad)).error().message,
                  "invalid cloud file");
    }
    ASSERT_TRUE(cq::move_to_copy(root, copied, copied.version, copy_file("copy-1")));
    auto copy = stored("copy-1");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->version, newer.version);
    EXPECT_TRUE(copy->pending);
    EXPECT_EQ(copy->base_revision, 1);
    EXPECT_EQ(copy->name, "사본.hwp");
    EXPECT_EQ(stored("doc-1")->moved_to, "copy-1");
    EXPECT_FALSE(stored("doc-1")->pending);
    EXPECT_FALSE(fs::exists(cq::content_file(root, copied.version)));
    EXPECT_TRUE(fs::exists(cq::content_file(root, newer.version)));

    // The document's line of edits now goes on in the copy, which takes no
    // recovered version of its old self.
    std::vector<std::uint8_t> bytes{'r'};
    EXPECT_EQ(cq::enqueue_recovered(root, "doc-1", 4, "r.hwp", copied.sha256, "ver-1", bytes, {}),
              false);
}

TEST_F(CloudQueueCopies, RecoveredVersionsJoinOnlyWhereTheyBelong) {
    std::vector<std::uint8_t> bytes{'r'};
    const std::string base = core::sha256_hex(std::string("base"));
    EXPECT_EQ(cq::enqueue_recovered(root, "doc-1", 0, "r.hwp", base, "ver-1", bytes, {}), false);
    EXPECT_EQ(cq::enqueue_recovered(root, "doc-1", 4, "r/x.hwp", base, "ver-1", bytes, {}), false);
    EXPECT_EQ(cq::enqueue_recovered(root, "doc-1", 4, "r.hwp", base, "ver-1", {}, {}), false);
    EXPECT_EQ(cq::enqueue_recovered(root, "doc-1", 4, "r.hwp", base, "ver-1", bytes, {}), true);
    auto r = stored("doc-1");
    EXPECT_TRUE(r->pending);
    EXPECT_EQ(r->base_revision, 4);
    EXPECT_EQ(r->base_sha256, base);
    auto written = fs::last_write_time(cq::content_file(root, "ver-1"));
    // The same draft again: already queued, nothing written.
    EXPECT_EQ(cq::enqueue_recovered(root, "doc-1", 4, "r.hwp", base, "ver-1", bytes, {}), true);
    EXPECT_EQ(fs::last_write_time(cq::content_file(root, "ver-1")), written);
    // A draft made from other content than the record describes.
    EXPECT_EQ(cq::enqueue_recovered(root, "doc-1", 4, "r.hwp", base, "ver-2", bytes, {}), false);
    EXPECT_EQ(stored("doc-1")->version, "ver-1");
}

}  // namespace
