// Large bodies in shared memory: which memfds the program takes a body from
// and how (in place or copied), and the table that binds bodies to requests
// and lends answers to the page. Real memfds, as the web process makes them.
#include "shell/bulk_memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using core::UniqueFd;
using shell::bulk::BulkTable;
using shell::bulk::Clock;

constexpr int kFixed = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr int kImmutable = kFixed | F_SEAL_WRITE;

// A memfd of `size` bytes holding `text` at its start, with `seals`.
UniqueFd memfd(std::size_t size, std::string_view text, int seals) {
    UniqueFd fd(memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(fd);
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    if (seals) {
        EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
}

std::string text_of(const ipc::SharedBytes& body) {
    return std::string(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size());
}

shell::bulk::Incoming incoming(UniqueFd fd, std::uint64_t size, std::uint64_t length) {
    shell::bulk::Incoming in;
    in.fds.push_back(std::move(fd));
    in.size = size;
    in.length = length;
    return in;
}

TEST(BulkBody, HostileMemoryIsRefused) {
    auto pool = core::BufferPool::create();
    testing_support::TempDir dir;
    struct Case {
        const char* what;
        std::function<shell::bulk::Incoming()> make;
    } cases[] = {
        {"unsealed", [] { return incoming(memfd(4096, "doc", 0), 4096, 3); }},
        {"may still grow", [] { return incoming(memfd(4096, "doc", F_SEAL_SHRINK), 4096, 3); }},
        {"may still shrink", [] { return incoming(memfd(4096, "doc", F_SEAL_GROW), 4096, 3); }},
        {"resized after it was declared",
         [] {
             UniqueFd fd = memfd(8192, "doc", 0);
             EXPECT_EQ(ftruncate(fd.get(), 4096), 0);
             EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, kImmutable), 0);
             return incoming(std::move(fd), 8192, 3);
         }},
        {"size that does not match",
         [] { return incoming(memfd(4096, "doc", kImmutable), 4000, 3); }},
        {"body longer than its memory",
         [] { return incoming(memfd(4096, "doc", kFixed), 4096, 4097); }},
        {"over the limit",
         [] { return incoming(memfd(1u << 20, "doc", kImmutable), 1u << 20, 65537); }},
        {"two descriptors",
         [] {
             auto in = incoming(memfd(4096, "doc", kImmutable), 4096, 3);
             in.fds.push_back(memfd(4096, "doc", kImmutable));
             return in;
         }},
        {"no descriptor",
         [] {
             return shell::bulk::Incoming{{}, 4096, 3};
         }},
        {"a file on disk",
         [&] {
             UniqueFd fd(open((dir.path() / "f").c_str(), O_RDWR | O_CREAT, 0600));
             EXPECT_EQ(ftruncate(fd.get(), 4096), 0);
             return incoming(std::move(fd), 4096, 3);
         }},
        {"a pipe",
         [] {
             int ends[2];
             EXPECT_EQ(pipe(ends), 0);
             close(ends[1]);
             return incoming(UniqueFd(ends[0]), 0, 0);
         }},
    };
    for (auto& c : cases) {
        auto body = shell::bulk::accept_body(c.make(), 64 << 10, *pool);
        EXPECT_FALSE(body) << c.what;
    }
    EXPECT_EQ(pool->free_count(), 0u);
}

TEST(BulkBody, SealedBytesAreReadInPlaceAndAReusedRegionIsCopiedFirst) {
    auto pool = core::BufferPool::create();
    // One-shot and sealed: nobody can change it, so no copy is made.
    auto sealed =
        shell::bulk::accept_body(incoming(memfd(5, "hello", kImmutable), 5, 5), 1 << 20, *pool);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(text_of(*sealed), "hello");

    // The web process keeps writing its region for the next call: what the
    // program took must not change with it.
    UniqueFd region = memfd(1 << 16, "first body", kFixed);
    void* mapped = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_SHARED, region.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    UniqueFd sent(dup(region.get()));
    auto accepted =
        shell::bulk::accept_body(incoming(std::move(sent), 1 << 16, 10), 1 << 20, *pool);
    ASSERT_TRUE(accepted) << accepted.error().message;
    std::optional<ipc::SharedBytes> copied = std::move(*accepted);
    std::memcpy(mapped, "CHANGED!!!", 10);
    EXPECT_EQ(text_of(*copied), "first body");
    munmap(mapped, 1 << 16);

    // The copy's buffer is reused by the next body once this one is done.
    // The limit is the body's: a region that once held a larger one (here
    // larger than the limit itself) still carries small ones.
    const std::uint8_t* buffer = copied->bytes.data();
    copied.reset();
    ASSERT_EQ(pool->free_count(), 1u);
    auto next = shell::bulk::accept_body(incoming(memfd(1 << 16, "second", kFixed), 1 << 16, 6),
                                         1 << 10, *pool);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes.data(), buffer);
    EXPECT_EQ(text_of(*next), "second");
}

ipc::SharedBytes tracked(std::weak_ptr<const void>& alive) {
    auto owner = std::make_shared<int>(0);
    alive = owner;
    return ipc::SharedBytes{{}, owner};
}

TEST(BulkTable, ABodyServesOneRequestOfItsCommandAndIsReleasedIfNoneComes) {
    BulkTable table;
    const auto now = Clock::now();
    std::weak_ptr<const void> a, b, c, d;

    std::string token = table.put_body("write_document_file", tracked(a), now);
    EXPECT_TRUE(table.claim_body(token, "write_document_file"));
    EXPECT_FALSE(table.claim_body(token, "write_document_file"));  // once only
    EXPECT_TRUE(a.expired());

    // Named by a request of another command: dropped, for neither.
    token = table.put_body("write_document_file", tracked(b), now);
    EXPECT_FALSE(table.claim_body(token, "save_user_template"));
    EXPECT_FALSE(table.claim_body(token, "write_document_file"));
    EXPECT_TRUE(b.expired());

    // A body whose request never comes goes after 30 s; a page reload takes
    // the rest.
    table.put_body("write_document_file", tracked(c), now);
    table.put_body("write_document_file", tracked(d), now + 20s);
    table.expire(now + 29s);
    EXPECT_FALSE(c.expired());
    table.expire(now + 30s);
    EXPECT_TRUE(c.expired());
    EXPECT_FALSE(d.expired());
    table.clear();
    EXPECT_TRUE(d.expired());
    EXPECT_EQ(table.bodies(), 0u);
}

TEST(BulkTable, AnswersInFlightHaveTheirOwnRegionsReusedOnceTaken) {
    BulkTable table;
    const auto now = Clock::now();
    const std::string one(3 << 20, '1'), two(100, '2');
    auto first = table.put_answer(core::as_bytes(one), now);
    auto second = table.put_answer(core::as_bytes(two), now);
    ASSERT_TRUE(first && second);
    auto lent_first = table.lend_answer(*first);
    auto lent_second = table.lend_answer(*second);
    ASSERT_TRUE(lent_first && lent_second);
    EXPECT_FALSE(table.lend_answer(*first));  // lent once
    EXPECT_NE(lent_first->region, lent_second->region);
    EXPECT_EQ(lent_first->length, one.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent_first->region->data()), one.size()),
              one);
    // The web process cannot take the memory away under the program's writes.
    const int seals = fcntl(lent_first->region->fd(), F_GET_SEALS);
    EXPECT_EQ(seals & (kFixed | F_SEAL_SEAL), kFixed | F_SEAL_SEAL);
    EXPECT_EQ(ftruncate(lent_first->region->fd(), 0), -1);

    // Taken: the larger region carries the next large answer.
    table.release_answer(*first);
    auto third = table.put_answer(core::as_bytes(one), now);
    ASSERT_TRUE(third);
    EXPECT_EQ(table.lend_answer(*third)->region, lent_first->region);

    // Never taken, or never given back: gone after 30 s, not reused.
    table.expire(now + 30s);
    EXPECT_EQ(table.answers(), 0u);
    EXPECT_EQ(table.free_regions(), 0u);
}

TEST(BulkTable, AQuietMomentTakesTheFreeRegionsAndLeavesAnswersInFlight) {
    BulkTable table;
    const auto now = Clock::now();
    const std::string large(3 << 20, 'l'), small(100, 's');
    auto taken = table.put_answer(core::as_bytes(large), now);
    auto waiting = table.put_answer(core::as_bytes(small), now);
    ASSERT_TRUE(taken && waiting);
    std::weak_ptr<shell::bulk::Region> freed = table.lend_answer(*taken)->region;
    table.release_answer(*taken);
    ASSERT_EQ(table.free_regions(), 1u);

    std::vector<std::shared_ptr<shell::bulk::Region>> free = table.take_free();
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(table.free_regions(), 0u);
    free.clear();
    EXPECT_TRUE(freed.expired());
    // The answer the page has not taken yet is still there for it, and the
    // web process is told to keep its region mapped.
    auto lent = table.lend_answer(*waiting);
    ASSERT_TRUE(lent);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent->region->data()), small.size()),
              small);
    EXPECT_EQ(table.kept_regions(), std::vector<std::uint64_t>{lent->region->inode()});
}

TEST(BufferPool, AQuietMomentFreesTheKeptBuffersAndBuffersInUseStillComeBack) {
    auto pool = core::BufferPool::create();
    std::shared_ptr<std::uint8_t> kept = pool->take(3 << 20);
    std::shared_ptr<std::uint8_t> in_use = pool->take(5 << 20);
    ASSERT_TRUE(kept && in_use);
    kept.reset();
    ASSERT_EQ(pool->free_count(), 1u);
    pool->release_free();
    EXPECT_EQ(pool->free_count(), 0u);
    // A buffer still in use when the pool let go of the others comes back
    // for the next call.
    in_use.get()[0] = 1;
    const std::uint8_t* data = in_use.get();
    in_use.reset();
    EXPECT_EQ(pool->free_count(), 1u);
    EXPECT_EQ(pool->take(4 << 20).get(), data);
}

TEST(AnswerRegions, AnAnswerBuiltInAnswerBytesIsWrittenInItsRegionAndUnusedRegionsGoBack) {
    auto table = std::make_shared<BulkTable>();
    auto regions = std::make_shared<shell::bulk::AnswerRegions>(table, 1 << 20);
    const auto now = Clock::now();
    const std::string head = "frame head";

    // What the dispatcher does for the call: the command's buffer takes the
    // call's memory.
    ipc::AnswerMemoryScope call(regions);
    ipc::AnswerBytes small;
    small.resize(100);
    EXPECT_FALSE(small.lent());  // small answers stay in ordinary memory

    ipc::AnswerBytes bytes;
    bytes.append(core::as_bytes(head));
    bytes.reserve(2 << 20);
    ASSERT_TRUE(bytes.lent());
    // A file that grew while it was read: the answer moves to a larger
    // region with what it held, and the smaller region is free again.
    bytes.resize(5 << 20);
    std::memset(bytes.data() + head.size(), 'x', bytes.size() - head.size());
    EXPECT_EQ(table->free_regions(), 1u);
    const std::uint8_t* written = bytes.data();

    ipc::Answer answer = ipc::Answer::raw(std::move(bytes));
    EXPECT_TRUE(answer.bytes.empty());
    auto id = regions->put(answer.lent, now);
    ASSERT_TRUE(id);
    auto lent = table->lend_answer(*id);
    ASSERT_TRUE(lent);
    // The page takes it from where the command wrote it: no copy between.
    EXPECT_EQ(lent->region->data(), written);
    EXPECT_EQ(lent->length, 5u << 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(written), head.size()), head);
    EXPECT_EQ(written[(5 << 20) - 1], 'x');

    // A command that fails after taking memory gives it back.
    {
        ipc::AnswerBytes dropped;
        dropped.resize(2 << 20);
        EXPECT_TRUE(dropped.lent());
        EXPECT_EQ(table->free_regions(), 0u);
    }
    EXPECT_EQ(table->free_regions(), 1u);

    // Memory of another page's table is not taken for this one.
    auto other = std::make_shared<shell::bulk::AnswerRegions>(std::make_shared<BulkTable>(), 1);
    ipc::AnswerBytes elsewhere(other);
    elsewhere.resize(10);
    ipc::Answer foreign = ipc::Answer::raw(std::move(elsewhere));
    EXPECT_FALSE(regions->put(foreign.lent, now));
    foreign.own_bytes();
    EXPECT_EQ(foreign.bytes.size(), 10u);
}

}  // namespace
