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
    auto pool = shell::bulk::BufferPool::create();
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
         [] { return incoming(memfd(1u << 20, "doc", kImmutable), 1u << 20, 3); }},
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
    auto pool = shell::bulk::BufferPool::create();
    // One-shot and sealed: nobody can change it, so no copy is made.
    auto sealed =
        shell::bulk::accept_body(incoming(memfd(5, "hello", kImmutable), 5, 5), 1 << 20, *pool);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(text_of(*sealed), "hello");

    // The web process keeps writing its region for the next call: what the
    // program took must not change with it.
    UniqueFd region = memfd(1 << 16, "first body", kFixed);
    void* mapped = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_SHARED, region.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    UniqueFd sent(dup(region.get()));
    auto accepted =
        shell::bulk::accept_body(incoming(std::move(sent), 1 << 16, 10), 1 << 20, *pool);
    ASSERT_TRUE(accepted) << accepted.error();
    std::optional<ipc::SharedBytes> copied = std::move(*accepted);
    std::memcpy(mapped, "CHANGED!!!", 10);
    EXPECT_EQ(text_of(*copied), "first body");
    munmap(mapped, 1 << 16);

    // The copy's buffer is reused by the next body once this one is done.
    const std::uint8_t* buffer = copied->bytes.data();
    copied.reset();
    ASSERT_EQ(pool->free_count(), 1u);
    auto next = shell::bulk::accept_body(incoming(memfd(1 << 16, "second", kFixed), 1 << 16, 6),
                                         1 << 20, *pool);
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

}  // namespace
