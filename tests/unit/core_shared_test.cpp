// The small shared helpers of core: descriptor ownership, work with a time
// limit, the reader of documents built into the program, and the check that
// an archive's or a skill's path stays inside its folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <latch>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/builtin_json.hpp"
#include "core/path_parts.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

using namespace std::chrono_literals;

namespace {

// Far beyond any limit the tests set, so work that waits this long was not
// stopped.
constexpr auto kLongWait = 20s;

// Asks the kernel, not the owner, whether the number is still an open
// descriptor.
bool is_open(int fd) {
    errno = 0;
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Two fresh descriptors (the ends of a pipe), each to be owned by a test.
std::pair<int, int> two_fds() {
    int ends[2];
    if (::pipe(ends) != 0) ADD_FAILURE() << "pipe failed";
    return {ends[0], ends[1]};
}

}  // namespace

TEST(UniqueFd, DestructionClosesAndMovesHandOwnershipOver) {
    auto [a, b] = two_fds();
    {
        core::UniqueFd first(a);
        core::UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), a);
        {
            core::UniqueFd gone(std::move(first));
            EXPECT_FALSE(gone);
        }
        // The emptied owners ended without closing what moved on.
        EXPECT_TRUE(is_open(a));

        core::UniqueFd target(b);
        target = std::move(second);
        EXPECT_FALSE(is_open(b)) << "the descriptor a move replaced stays open";
        EXPECT_FALSE(second);
        EXPECT_EQ(target.get(), a);
        EXPECT_TRUE(is_open(a));

        auto& same = target;
        target = std::move(same);
        EXPECT_EQ(target.get(), a);
        EXPECT_TRUE(is_open(a)) << "moving an owner onto itself closed its descriptor";
    }
    EXPECT_FALSE(is_open(a));
}

TEST(UniqueFd, ReleaseLeavesOpenAndResetClosesTheOldOne) {
    auto [a, b] = two_fds();
    {
        core::UniqueFd owner(a);
        EXPECT_EQ(owner.release(), a);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(is_open(a));

    core::UniqueFd owner(a);
    owner.reset(b);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    EXPECT_EQ(owner.get(), b);
    owner.reset();
    EXPECT_FALSE(is_open(b));
    EXPECT_FALSE(owner);
}

TEST(RunWithin, WorkDoneInTimeKeepsItsValue) {
    std::stop_source never;
    bool stopped_inside = true;
    auto [value, timed_out] = core::run_within(never.get_token(), 10min, [&](std::stop_token t) {
        stopped_inside = t.stop_requested();
        return std::string("answer");
    });
    EXPECT_EQ(value, "answer");
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(stopped_inside);
}

TEST(RunWithin, TheLimitStopsWorkThatWouldWaitForever) {
    std::stop_source never;
    // Without the limit the work would sleep far longer; its own token is what
    // ends it. (The sleep is finite only so a broken limit fails the test
    // rather than hang it.)
    auto [slept, timed_out] = core::run_within(never.get_token(), 30ms, [](std::stop_token t) {
        bool full = core::sleep_for(t, kLongWait);
        return std::pair(full, t.stop_requested());
    });
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(slept.first);
    EXPECT_TRUE(slept.second);
}

TEST(RunWithin, TheCallersStopReachesTheWorkAndIsNoTimeout) {
    // Requested before the work starts.
    std::stop_source early;
    early.request_stop();
    auto [seen, early_timeout] = core::run_within(
        early.get_token(), 10min, [](std::stop_token t) { return t.stop_requested(); });
    ASSERT_TRUE(seen);
    EXPECT_FALSE(early_timeout);

    // Requested while the work waits.
    std::stop_source later;
    std::latch waiting(1);
    std::jthread canceller([&] {
        waiting.wait();
        later.request_stop();
    });
    auto [full, late_timeout] = core::run_within(later.get_token(), 10min, [&](std::stop_token t) {
        waiting.count_down();
        return core::sleep_for(t, kLongWait);
    });
    EXPECT_FALSE(full);
    EXPECT_FALSE(late_timeout);
}

TEST(BuiltInJson, ReadsFieldsAsViewsIntoTheDocument) {
    constexpr core::BuiltInJson reader("test document");
    const core::Json doc =
        reader.parse_object(R"({"name":"plain","size":18446744073709551615,"list":["b","a","b"]})");
    EXPECT_EQ(reader.u64_field(doc, "size"), 18446744073709551615u);
    std::string_view name = reader.text_field(doc, "name");
    EXPECT_EQ(name, "plain");
    // A view, not a copy: it stays good for as long as the document.
    EXPECT_EQ(name.data(), doc["name"].get_ref<const std::string&>().data());
    auto list = reader.text_list(doc, "list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "b");
    EXPECT_EQ(list[1], "a");
    EXPECT_EQ(list[2], "b");
    EXPECT_EQ(list[1].data(), doc["list"][1].get_ref<const std::string&>().data());
}

TEST(InsidePath, OnlyRelativePathsThatNeverClimbAreInside) {
    using Parts = std::vector<std::string_view>;
    const std::pair<std::string_view, std::optional<Parts>> cases[] = {
        {"a/b", Parts{"a", "b"}},
        {"./a//b/./", Parts{"a", "b"}},
        {"a/..b/.c", Parts{"a", "..b", ".c"}},  // names that only start with dots
        {"", Parts{}},
        {"./", Parts{}},
        {"/etc/passwd", std::nullopt},
        {"//a", std::nullopt},
        {"..", std::nullopt},
        {"a/../b", std::nullopt},  // even when it comes back down
        {"a/b/..", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(core::inside_components(path), want) << path;
}

TEST(InsidePath, ALinksTextMayNotLeadAboveTheFolder) {
    struct Case {
        std::string_view link;
        std::string_view target;
        bool inside;
    };
    const Case cases[] = {
        {"a/l", "x", true},
        {"a/l", "../x", true},
        {"a/l", "./b/../../x", true},
        {"l", ".", true},
        {"a/l", "../../x", false},
        {"a/l", "../../a/x", false},  // climbs out before it comes back
        {"l", "..", false},
        {"a/l", "/etc/passwd", false},
        {"a/l", "", false},
    };
    for (const Case& c : cases) {
        auto link = core::inside_components(c.link);
        ASSERT_TRUE(link) << c.link;
        EXPECT_EQ(core::link_stays_inside(*link, c.target), c.inside)
            << c.link << " -> " << c.target;
    }
}
